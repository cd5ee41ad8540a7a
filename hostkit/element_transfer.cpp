// Reads and writes of any number of elements, split into the requests the
// unit's framing can carry and sent one after the other.
#include <algorithm>
#include <cstring>

#include "hostkit/address.h"
#include "hostkit/host.h"

namespace talven::hostkit {
namespace {

// Most elements one request carries, by framing and access; the driver
// refuses anything longer before sending it. ASCII answers are cut at 219
// bytes (4 + 4 per word, 4 + 1 per bit); binary answers carry at most 127
// words. Frames must fit the 270-byte transmit buffer; the controller
// moves at most 127 words in one command.
int32_t readChunk(bool ascii, bool bits) {
    if (ascii) return bits ? 208 : 53;
    return bits ? 127 * 16 : 127;
}

int32_t writeChunk(bool ascii, bool bits) {
    if (ascii) return bits ? 248 : 63;
    return bits ? 256 : 127;
}

// The host address whose bit access reaches `wire` (bit access adds 1;
// wire 0 of an area that is not regrouped is reached from -1, which the
// driver's unsigned address arithmetic carries as it is).
int32_t bitHostForWire(const ElementRange &range, uint32_t wire) {
    if (!range.area.regrouped) return static_cast<int32_t>(wire) - 1;
    int32_t host = static_cast<int32_t>(((wire / 100) << 9) | (wire % 100)) - 1;
    return host < 0 ? 0xFF : host;
}

uint16_t wordAt(const uint8_t *data, int32_t word) {
    uint16_t value;
    std::memcpy(&value, data + 2 * word, sizeof value);
    return value;
}

void noteFailure(TransferProgress *progress, int32_t done, int32_t first, int32_t count) {
    if (!progress) return;
    progress->completed = done;
    progress->failedFirst = first;
    progress->failedCount = count;
}

Result refused() {
    Result result;
    result.kit = Result::Kit::REFUSED;
    return result;
}

}  // namespace

Result Port::readElements(int16_t unit, const ElementRange &range, std::vector<uint16_t> *values,
                          TransferProgress *progress) {
    TransferProgress scratch;
    if (!progress) progress = &scratch;
    *progress = TransferProgress();
    if (range.count < 1) return refused();
    const bool ascii = asciiFraming(unit);
    std::vector<uint16_t> read(static_cast<std::size_t>(range.count), 0);

    if (!ascii && range.bitOfWord && range.area.holdsWords) {
        // The binary framing has no bit read of word areas: its read takes
        // the bit address for a word address. The bits come from their words.
        ElementRange words = range;
        words.bitAccess = false;
        words.bitOfWord = false;
        words.start = range.start / 16;
        words.count = (range.start + range.count - 1) / 16 - words.start + 1;
        std::vector<uint16_t> held;
        TransferProgress inWords;
        Result result = readElements(unit, words, &held, &inWords);
        progress->requests = inWords.requests;
        if (!result.ok()) {
            // Back in bits of the range.
            auto toBit = [&](int32_t word) { return std::max(0, (words.start + word) * 16 - range.start); };
            const int32_t first = toBit(inWords.failedFirst);
            const int32_t end = std::min(range.count, toBit(inWords.failedFirst + inWords.failedCount));
            noteFailure(progress, first, first, end - first);
            return result;
        }
        for (int32_t i = 0; i < range.count; ++i) {
            int32_t bit = range.start + i;
            read[static_cast<std::size_t>(i)] =
                (held[static_cast<std::size_t>(bit / 16 - words.start)] >> (bit % 16)) & 1;
        }
        progress->completed = range.count;
        if (values) *values = std::move(read);
        return result;
    }

    Request request;
    if (!ascii && range.bitAccess) {
        // A binary bit read is a word read from the bit's wire address,
        // whole words of it. Windows from the 16-bit boundary at or below
        // the first bit end on a boundary too, inside the area.
        const uint32_t first = range.wire(0);
        const uint32_t windowStart = first & ~15u;
        const int32_t skip = static_cast<int32_t>(first - windowStart);
        const int32_t total = skip + range.count;
        const int32_t chunk = readChunk(false, true);
        for (int32_t done = 0; done < total; done += chunk) {
            const int32_t n = std::min(chunk, total - done);
            Target target = range.target(unit, 0, n);
            target.address = bitHostForWire(range, windowStart + static_cast<uint32_t>(done));
            const int32_t firstElement = std::max(0, done - skip);
            const int32_t elements = done + n - skip - firstElement;
            ++progress->requests;
            Result result = submitRead(request, target) ? request.wait() : request.result();
            if (!result.ok()) {
                noteFailure(progress, firstElement, firstElement, elements);
                return result;
            }
            for (int32_t i = 0; i < n; ++i) {
                const int32_t element = done + i - skip;
                if (element < 0 || element >= range.count) continue;
                read[static_cast<std::size_t>(element)] = (wordAt(request.data(), i / 16) >> (i % 16)) & 1;
            }
        }
    } else {
        const int32_t chunk = readChunk(ascii, range.bitAccess);
        for (int32_t done = 0; done < range.count; done += chunk) {
            const int32_t n = std::min(chunk, range.count - done);
            ++progress->requests;
            Result result = submitRead(request, range.target(unit, done, n)) ? request.wait() : request.result();
            if (!result.ok()) {
                noteFailure(progress, done, done, n);
                return result;
            }
            for (int32_t i = 0; i < n; ++i) {
                // Bit reads arrive as words of bits, the first bit least
                // significant.
                const uint16_t value = range.bitAccess
                                           ? static_cast<uint16_t>((wordAt(request.data(), i / 16) >> (i % 16)) & 1)
                                           : wordAt(request.data(), i);
                read[static_cast<std::size_t>(done + i)] = value;
            }
        }
    }
    progress->completed = range.count;
    if (values) *values = std::move(read);
    return Result();
}

Result Port::writeElements(int16_t unit, const ElementRange &range, const std::vector<uint16_t> &values,
                           TransferProgress *progress) {
    TransferProgress scratch;
    if (!progress) progress = &scratch;
    *progress = TransferProgress();
    if (range.count < 1 || values.size() < static_cast<std::size_t>(range.count)) return refused();
    const int32_t chunk = writeChunk(asciiFraming(unit), range.bitAccess);
    Request request;
    for (int32_t done = 0; done < range.count; done += chunk) {
        const int32_t n = std::min(chunk, range.count - done);
        uint8_t data[REQUEST_DATA_BYTES] = {0};
        std::size_t bytes;
        if (range.bitAccess) {
            // Bits go as a bit string, the first least significant.
            for (int32_t i = 0; i < n; ++i)
                if (values[static_cast<std::size_t>(done + i)]) data[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            bytes = static_cast<std::size_t>((n + 7) / 8);
        } else {
            std::memcpy(data, values.data() + done, 2 * static_cast<std::size_t>(n));
            bytes = 2 * static_cast<std::size_t>(n);
        }
        ++progress->requests;
        Result result =
            submitWrite(request, range.target(unit, done, n), data, bytes) ? request.wait() : request.result();
        if (!result.ok()) {
            noteFailure(progress, done, done, n);
            return result;
        }
    }
    progress->completed = range.count;
    return Result();
}

}  // namespace talven::hostkit
