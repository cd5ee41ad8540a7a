// A pcapng file of line records that rotates at a size limit. Not
// thread-safe: the capture's writer thread uses it, and start and stop
// while that thread does not run.
#ifndef TALVEN_RUNTIME_CAPTURE_PCAPNG_FILE_H
#define TALVEN_RUNTIME_CAPTURE_PCAPNG_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

namespace talven::runtime::capture {

enum class Direction : uint8_t { WRITTEN = 0, READ = 1 };
enum class Transport : uint8_t { TCP = 0, SERIAL = 1 };

// The link type of every interface: the first user link type. Each record's
// data starts with a small header (kRecordHeaderBytes plus the line name):
//   byte 0  header length in bytes, the line name included
//   byte 1  Direction
//   byte 2  Transport
//   byte 3  length of the line name, then the name
constexpr uint16_t kLinkType = 147;
constexpr std::size_t kRecordHeaderBytes = 4;
constexpr std::size_t kLongestLineName = 200;

struct LineRecord {
    const std::string &line;
    Transport transport;
    Direction direction;
    uint64_t unixNanoseconds;
    const uint8_t *bytes;
    std::size_t count;
};

// NAME.pcapng -> NAME.N.pcapng; a name without that ending gets ".N".
std::string rotatedName(const std::string &path, int n);

class PcapngFile {
public:
    PcapngFile() = default;
    ~PcapngFile();
    PcapngFile(const PcapngFile &) = delete;
    PcapngFile &operator=(const PcapngFile &) = delete;

    // errno of a failed open, else 0.
    int open(const std::string &path, uint64_t fileLimitBytes, int keptFiles);
    bool isOpen() const { return file_ != nullptr; }
    // False when the record could not be written (the capture then stops).
    bool write(const LineRecord &record);
    void flush();
    void close();

private:
    bool startFile();
    bool rotate();
    uint32_t interfaceOf(const std::string &line);
    bool put(const void *bytes, std::size_t count);

    std::FILE *file_ = nullptr;
    std::string path_;
    uint64_t limit_ = 0;
    int kept_ = 0;
    uint64_t size_ = 0;  // bytes in the current file
    bool holdsRecord_ = false;
    std::unordered_map<std::string, uint32_t> interfaces_;  // of the current file
    std::string block_;                                     // reused for every block
};

}  // namespace talven::runtime::capture

#endif
