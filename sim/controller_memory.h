// The memory of the simulated controller: CPUs 1 to 4, each with every
// device area, addressed as the command frames address it.
//
// Addresses are wire addresses, the numbers a frame carries. For "X" and
// "Y" that is the regrouped address (hundreds and units), not the host's
// element number; wireAddress() applies the same regrouping for callers
// that start from a host address.
//
// Two kinds of area, and how each answers the two kinds of access:
//
//   bit areas (X Y I E EX L M TU CU) hold 65536 bits, bit A at address A.
//     A bit command at A reaches bit A. A word access at A reaches the 16
//     bits A .. A+15, bit A being the least significant: the word that
//     starts at every bit address, which is what the driver's sliding
//     window over a word read expects.
//   word areas (TP TI TS CP CI CS R RX D B W Z V) hold 65536 words.
//     A word access at A reaches word A. A bit command at A reaches bit
//     (A-1) mod 16 of word (A-1) div 16: bit commands count the bits of a
//     word area from 1, so that the host's bit 1605 (the driver adds 1 on
//     the wire) is bit 5 of D100. Bit address 0 does not exist there.
//
// "E"/"EX" and "R"/"RX" are one memory each: the binary framing cannot tell
// them apart (shared device codes), so the ASCII names must agree with it.
//
// Thread safety: every member takes the memory's lock, so tests may read
// and write while a server answers frames on other threads, and a frame's
// whole transfer happens under one lock.
#ifndef TALVEN_SIM_CONTROLLER_MEMORY_H
#define TALVEN_SIM_CONTROLLER_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace talven::sim {

enum class AreaKind : uint8_t { Bits, Words };

// What the controller accepts from a binary write to an area. Timer and
// counter status ("TS", "CS") are written only through ASCII frames, and
// the binary framing has no sign for presets and current values, so it
// refuses negative words there; the ASCII framing takes both.
enum class BinaryWritePolicy : uint8_t { Any, Refused, NonNegativeWords };

struct AreaInfo {
    const char *mnemonic;
    uint16_t deviceCode;
    AreaKind kind;
    uint8_t memoryIndex;  // shared by E/EX and by R/RX
    BinaryWritePolicy binaryWrite;
};

inline constexpr int kFirstCpu = 1;
inline constexpr int kLastCpu = 4;
inline constexpr int kCpuCount = kLastCpu - kFirstCpu + 1;
inline constexpr int kMemoryCount = 20;
// Elements of every area: bits of a bit area, words of a word area.
inline constexpr uint32_t kAreaElements = 65536;
// One command moves at most this many elements. 127 words is what one
// binary answer's length byte can describe (254 data bytes); 999 bits is
// what the ASCII count field can say.
inline constexpr uint32_t kMaxWordsPerCommand = 127;
inline constexpr uint32_t kMaxBitsPerCommand = 999;

const AreaInfo *findArea(std::string_view mnemonic);
// The first area with the code: "E" for 0x0005, "R" for 0x0012, which hold
// the same memory as "EX" and "RX".
const AreaInfo *findAreaByCode(uint16_t deviceCode);
// Every area, in the order of the device table (first appearance).
const AreaInfo *areasBegin();
const AreaInfo *areasEnd();

// The wire address the driver sends for a host address. Only "X" and "Y"
// are regrouped (units from bits 0-7, hundreds from bits 9-19); bit access
// counts from 1 on the wire, so it adds 1 first.
uint32_t wireAddress(const AreaInfo &area, uint32_t hostAddress, bool bitAccess);

// A controller error, as the error-code table spells it: code and detail.
// code 0 means none.
struct ControllerError {
    uint8_t code = 0;
    uint8_t detail = 0;
    explicit operator bool() const { return code != 0; }
};

// The codes the simulator answers with. The controller's own meanings are
// not known to the driver; these are the simulator's, documented in
// sim/README.md.
namespace code {
inline constexpr uint8_t kMalformed = 0x01;       // detail: offset of the fault in the frame
inline constexpr uint8_t kAddressRange = 0x02;    // detail 00
inline constexpr uint8_t kCountRange = 0x03;      // detail 00 too many, 01 past the area's end
inline constexpr uint8_t kUnknownArea = 0x04;     // detail 00
inline constexpr uint8_t kUnknownCommand = 0x05;  // detail 00
inline constexpr uint8_t kBadData = 0x06;         // detail: offset of the fault in the frame
inline constexpr uint8_t kWriteRefused = 0x08;    // detail 00 area, 01 negative value
inline constexpr uint8_t kFrameTooLong = 0x51;    // detail 00
inline constexpr uint8_t kBusy = 0x52;            // detail 00; only from fault injection
}  // namespace code

enum class Access : uint8_t { Bit, Word };

// The range rules of one transfer; no lock, no memory.
ControllerError checkTransfer(const AreaInfo &area, Access access, uint32_t address, uint32_t count);

class ControllerMemory {
public:
    ControllerMemory();
    ControllerMemory(const ControllerMemory &) = delete;
    ControllerMemory &operator=(const ControllerMemory &) = delete;

    // Direct access for tests and loaders. A CPU outside 1..4, an unknown
    // area or an address outside the area throws std::out_of_range.
    void setWord(int cpu, std::string_view area, uint32_t address, uint16_t value);
    uint16_t word(int cpu, std::string_view area, uint32_t address) const;
    void setBit(int cpu, std::string_view area, uint32_t address, bool value);
    bool bit(int cpu, std::string_view area, uint32_t address) const;
    void clear();

    // One transfer of a frame, range-checked with checkTransfer first.
    // Bits travel as one byte 0 or 1 each. Nothing is touched on an error.
    ControllerError readBits(int cpu, const AreaInfo &area, uint32_t address, uint32_t count, uint8_t *bits) const;
    ControllerError readWords(int cpu, const AreaInfo &area, uint32_t address, uint32_t count, uint16_t *words) const;
    ControllerError writeBits(int cpu, const AreaInfo &area, uint32_t address, uint32_t count, const uint8_t *bits);
    ControllerError writeWords(int cpu, const AreaInfo &area, uint32_t address, uint32_t count, const uint16_t *words);

private:
    using Cells = std::vector<uint16_t>;
    Cells &cells(int cpu, const AreaInfo &area);
    const Cells &cells(int cpu, const AreaInfo &area) const;

    mutable std::mutex lock_;
    std::vector<Cells> memories_;  // kCpuCount x kMemoryCount
};

}  // namespace talven::sim

#endif
