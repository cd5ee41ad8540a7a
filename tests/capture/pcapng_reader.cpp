/*
 * Reads a whole pcapng file into memory and turns it into records, stopping at the first
 * structural fault with a reason. readCapture walks the blocks by their own length fields.
 * Interface blocks append a name to a list and record blocks look theirs up by index, so an
 * interface has to come before the records that use it. Both kinds end in an option list, which
 * option scans. Records read before a fault stay in the output, so callers go by the return value.
 */
#include "tests/capture/pcapng_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace talven::testing {
namespace {

// Copies bytes in the host's byte order; memcpy is used because the offset may not be aligned for
// a direct load. The caller makes sure that four bytes exist at `at`.
uint32_t u32(const std::string &s, std::size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
uint16_t u16(const std::string &s, std::size_t at) {
    uint16_t v;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}

// Options from `at` to `end`: code -> value, the first of each code.
bool option(const std::string &s, std::size_t at, std::size_t end, uint16_t wanted, std::string *value) {
    while (at + 4 <= end) {
        const uint16_t code = u16(s, at), length = u16(s, at + 2);
        if (code == 0) return false;
        if (code == wanted) {
            *value = s.substr(at + 4, length);
            return true;
        }
        // Values are padded to a multiple of four: a length of 5 takes 8 bytes, so the step is 12
        // with the code and length.
        at += 4 + ((length + 3u) & ~3u);
    }
    return false;
}

}  // namespace

bool readCapture(const std::string &path, CaptureFile *file, std::string *why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return *why = "cannot open " + path, false;
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    file->size = s.size();
    file->records.clear();
    std::vector<std::string> interfaces;
    std::size_t at = 0;
    bool first = true;
    while (at < s.size()) {
        if (at + 12 > s.size()) return *why = "a block cut short at " + std::to_string(at), false;
        const uint32_t type = u32(s, at), length = u32(s, at + 4);
        // The range test stands before the read of the trailing length, which would otherwise run
        // past the end of the data.
        if (length < 12 || length % 4 || at + length > s.size() || u32(s, at + length - 4) != length)
            return *why = "bad block length at " + std::to_string(at), false;
        // Fails in both directions: a first block that is no section header, and a section header
        // further on.
        if (first != (type == 0x0A0D0D0A)) return *why = "the section header is not first, and only first", false;
        first = false;
        if (type == 1) {
            if (u16(s, at + 8) != 147) return *why = "an interface of another link type", false;
            std::string name;
            // The result is ignored on purpose: an interface without a name still takes its place
            // in the list, or the later indexes would shift.
            option(s, at + 16, at + length - 4, 2, &name);
            interfaces.push_back(name);
        } else if (type == 6) {
            const uint32_t interface = u32(s, at + 8), captured = u32(s, at + 20);
            if (interface >= interfaces.size()) return *why = "a record on an undescribed interface", false;
            if (captured != u32(s, at + 24) || 28 + captured > length) return *why = "bad record length", false;
            const std::string data = s.substr(at + 28, captured);
            CapturedRecord record;
            record.interfaceName = interfaces[interface];
            if (data.size() < 4) return *why = "a record without its header", false;
            const uint8_t header = static_cast<uint8_t>(data[0]), nameLength = static_cast<uint8_t>(data[3]);
            // The first byte counts the whole header, four fixed bytes plus the name: "line1"
            // gives 9, and the payload starts at byte 9.
            if (header != 4 + nameLength || header > data.size()) return *why = "bad record header", false;
            record.direction = static_cast<uint8_t>(data[1]);
            record.transport = static_cast<uint8_t>(data[2]);
            record.line = data.substr(4, nameLength);
            record.bytes = data.substr(header);
            std::string flags;
            // Options follow the padded data: 10 captured bytes take 12, so they start at at + 40.
            // Without a four-byte value, flags stays 0.
            if (option(s, at + 28 + ((captured + 3u) & ~3u), at + length - 4, 2, &flags) && flags.size() == 4)
                std::memcpy(&record.flags, flags.data(), 4);
            file->records.push_back(std::move(record));
        }
        // Blocks of other types pass through here unread, with just their lengths checked.
        at += length;
    }
    if (first) return *why = "an empty file", false;
    return true;
}

}  // namespace talven::testing
