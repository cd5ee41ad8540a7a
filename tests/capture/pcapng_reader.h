// Reads back a capture file the runtime wrote, checking its structure as
// it goes: the section header first, every block's two lengths equal,
// every record on a described interface with a consistent line header.
#ifndef TALVEN_TESTS_CAPTURE_PCAPNG_READER_H
#define TALVEN_TESTS_CAPTURE_PCAPNG_READER_H

#include <cstdint>
#include <string>
#include <vector>

namespace talven::testing {

struct CapturedRecord {
    std::string interfaceName;  // from the interface description
    std::string line;           // from the record's own header
    uint8_t direction = 0;
    uint8_t transport = 0;
    uint32_t flags = 0;  // the packet flags option
    std::string bytes;
};

struct CaptureFile {
    uint64_t size = 0;
    std::vector<CapturedRecord> records;
};

// False, with the reason, when the file is not as it must be.
bool readCapture(const std::string &path, CaptureFile *file, std::string *why);

}  // namespace talven::testing

#endif
