/*
 * Writes line records to a pcapng file through stdio, starting a new file when the size limit
 * would be passed. Each block is assembled in the one buffer `block_`, closed with its length and
 * handed to `put`, which also keeps the file size the limit is checked against. A line's first
 * record in a file is preceded by an interface block naming the line, and its packets refer to
 * that block by number. Nothing here locks, so calls on one object must not overlap.
 */
#include "runtime/capture/pcapng_file.h"

#include <cerrno>
#include <cstring>

namespace talven::runtime::capture {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
// Written in the host's byte order like every other value here; a reader tells that order from how
// these bytes appear.
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr uint16_t kEndOfOptions = 0;
constexpr uint16_t kShbUserApplication = 4;
constexpr uint16_t kIfName = 2;
constexpr uint16_t kIfTimestampResolution = 9;
constexpr uint16_t kEpbFlags = 2;
constexpr uint32_t kFlagInbound = 1;
constexpr uint32_t kFlagOutbound = 2;

// The stdio buffer: one write system call per this many bytes of records.
constexpr std::size_t kFileBuffer = 64 * 1024;

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void append(std::string &block, const void *bytes, std::size_t count) {
    block.append(static_cast<const char *>(bytes), count);
}
template <typename T> void appendValue(std::string &block, T value) { append(block, &value, sizeof value); }
// Pads relative to the block's start, which works because every block is a multiple of four long.
void appendPadding(std::string &block) { block.append(padded(block.size()) - block.size(), '\0'); }

// The length field holds the unpadded length; the padding after the value is not counted.
void appendOption(std::string &block, uint16_t code, const void *value, std::size_t length) {
    appendValue(block, code);
    appendValue(block, static_cast<uint16_t>(length));
    append(block, value, length);
    appendPadding(block);
}

void beginBlock(std::string &block, uint32_t type) {
    block.clear();
    appendValue(block, type);
    appendValue(block, uint32_t{0});  // length, set by endBlock
}

// The length counts the whole block, including the trailing copy appended here, hence the 4 added
// first. An interface block for a 5-character line name is 40 bytes before this and gets 44.
void endBlock(std::string &block) {
    const uint32_t length = static_cast<uint32_t>(block.size() + 4);
    std::memcpy(&block[4], &length, 4);
    appendValue(block, length);
}

}  // namespace

// The number goes before the ending: "a.pcapng" with 1 gives "a.1.pcapng", while "a.log" gives
// "a.log.1".
std::string rotatedName(const std::string &path, int n) {
    static const std::string kEnding = ".pcapng";
    const std::string number = "." + std::to_string(n);
    if (path.size() > kEnding.size() && path.compare(path.size() - kEnding.size(), kEnding.size(), kEnding) == 0)
        return path.substr(0, path.size() - kEnding.size()) + number + kEnding;
    return path + number;
}

PcapngFile::~PcapngFile() { close(); }

int PcapngFile::open(const std::string &path, uint64_t fileLimitBytes, int keptFiles) {
    close();
    path_ = path;
    limit_ = fileLimitBytes;
    kept_ = keptFiles;
    block_.reserve(1024);
    if (!startFile()) return errno ? errno : EIO;
    return 0;
}

bool PcapngFile::startFile() {
    file_ = std::fopen(path_.c_str(), "wb");
    if (!file_) return false;
    std::setvbuf(file_, nullptr, _IOFBF, kFileBuffer);
    size_ = 0;
    holdsRecord_ = false;
    // Interface numbers count from zero within a file's section, so each new file must describe
    // its lines again.
    interfaces_.clear();

    beginBlock(block_, kSectionHeader);
    appendValue(block_, kByteOrderMagic);
    appendValue(block_, uint16_t{1});
    appendValue(block_, uint16_t{0});
    appendValue(block_, int64_t{-1});  // section length not given
    static const char kApplication[] = "TALVEN host runtime";
    appendOption(block_, kShbUserApplication, kApplication, sizeof kApplication - 1);
    appendOption(block_, kEndOfOptions, nullptr, 0);
    endBlock(block_);
    return put(block_.data(), block_.size());
}

bool PcapngFile::rotate() {
    std::fclose(file_);
    file_ = nullptr;
    if (kept_ <= 0) {
        std::remove(path_.c_str());
    } else {
        std::remove(rotatedName(path_, kept_).c_str());
        // Highest number first, so no rename lands on a file still to be moved. With three kept,
        // .3 is removed, .2 becomes .3, .1 becomes .2, and the current file becomes .1.
        for (int n = kept_ - 1; n >= 1; --n)
            std::rename(rotatedName(path_, n).c_str(), rotatedName(path_, n + 1).c_str());
        std::rename(path_.c_str(), rotatedName(path_, 1).c_str());
    }
    return startFile();
}

// Builds in `block_` too, so it must run before the packet block is begun. The number is
// remembered only once its block is written; UINT32_MAX reports failure.
uint32_t PcapngFile::interfaceOf(const std::string &line) {
    auto known = interfaces_.find(line);
    if (known != interfaces_.end()) return known->second;
    const uint32_t id = static_cast<uint32_t>(interfaces_.size());
    beginBlock(block_, kInterfaceDescription);
    appendValue(block_, kLinkType);
    appendValue(block_, uint16_t{0});
    appendValue(block_, uint32_t{0});  // no snapshot length
    appendOption(block_, kIfName, line.data(), std::min(line.size(), kLongestLineName));
    const uint8_t nanoseconds = 9;
    appendOption(block_, kIfTimestampResolution, &nanoseconds, 1);
    appendOption(block_, kEndOfOptions, nullptr, 0);
    endBlock(block_);
    if (!put(block_.data(), block_.size())) return UINT32_MAX;
    interfaces_.emplace(line, id);
    return id;
}

bool PcapngFile::write(const LineRecord &record) {
    if (!file_) return false;
    const std::size_t nameLength = std::min(record.line.size(), kLongestLineName);
    const std::size_t data = kRecordHeaderBytes + nameLength + record.count;
    // Enhanced packet block: 28 bytes before the data, the flags option (8),
    // the end of options (4) and the trailing length (4).
    const std::size_t blockBytes = 28 + padded(data) + 16;
    const std::size_t interfaceBytes = interfaces_.count(record.line) ? 0 : 36 + padded(nameLength);
    // Checked before the interface lookup, because rotating empties the known interfaces. A file
    // without a record is never rotated, so a record larger than the limit still gets written,
    // alone over the limit.
    if (holdsRecord_ && size_ + interfaceBytes + blockBytes > limit_ && !rotate()) return false;

    const uint32_t interface = interfaceOf(record.line);
    if (interface == UINT32_MAX) return false;
    beginBlock(block_, kEnhancedPacket);
    appendValue(block_, interface);
    appendValue(block_, static_cast<uint32_t>(record.unixNanoseconds >> 32));
    appendValue(block_, static_cast<uint32_t>(record.unixNanoseconds));
    // Captured and original length are equal, as records are never cut.
    appendValue(block_, static_cast<uint32_t>(data));
    appendValue(block_, static_cast<uint32_t>(data));
    // One byte each, so the header size plus the longest line name must stay within 255.
    appendValue(block_, static_cast<uint8_t>(kRecordHeaderBytes + nameLength));
    appendValue(block_, static_cast<uint8_t>(record.direction));
    appendValue(block_, static_cast<uint8_t>(record.transport));
    appendValue(block_, static_cast<uint8_t>(nameLength));
    append(block_, record.line.data(), nameLength);
    append(block_, record.bytes, record.count);
    appendPadding(block_);
    const uint32_t flags = record.direction == Direction::READ ? kFlagInbound : kFlagOutbound;
    appendOption(block_, kEpbFlags, &flags, sizeof flags);
    appendOption(block_, kEndOfOptions, nullptr, 0);
    endBlock(block_);
    if (!put(block_.data(), block_.size())) return false;
    holdsRecord_ = true;
    return true;
}

bool PcapngFile::put(const void *bytes, std::size_t count) {
    if (std::fwrite(bytes, 1, count, file_) != count) return false;
    size_ += count;
    return true;
}

void PcapngFile::flush() {
    if (file_) std::fflush(file_);
}

void PcapngFile::close() {
    if (!file_) return;
    std::fclose(file_);
    file_ = nullptr;
}

}  // namespace talven::runtime::capture
