/*
 * Keeps the simulated device memory and the rules for reaching it. A static table maps an area
 * name or device code to a row, whose memory index picks one vector of 16-bit cells per CPU. The
 * frame transfers check the range, take the lock and move elements through helpers that see an
 * area as words or as one flat run of bits. Access by name does the same for a single element, but
 * throws where a transfer returns an error. The lock is not recursive, so a member holding it must
 * not call another that takes it.
 */
#include "sim/controller_memory.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

namespace talven::sim {

namespace {

using BW = BinaryWritePolicy;

// One row per area name, in the order of the driver's device table. Two
// names sharing a memory index are one memory.
constexpr AreaInfo kAreas[] = {
    {"X", 0x0018, AreaKind::Bits, 0, BW::Any},
    {"Y", 0x0019, AreaKind::Bits, 1, BW::Any},
    {"I", 0x0009, AreaKind::Bits, 2, BW::Any},
    {"E", 0x0005, AreaKind::Bits, 3, BW::Any},
    {"EX", 0x0005, AreaKind::Bits, 3, BW::Any},
    {"L", 0x000C, AreaKind::Bits, 4, BW::Any},
    {"M", 0x000D, AreaKind::Bits, 5, BW::Any},
    {"TU", 0x0014, AreaKind::Bits, 6, BW::Any},
    {"TP", 0x0021, AreaKind::Words, 7, BW::NonNegativeWords},
    {"TI", 0x0025, AreaKind::Words, 8, BW::NonNegativeWords},
    {"TS", 0x0020, AreaKind::Words, 9, BW::Refused},
    {"CU", 0x0003, AreaKind::Bits, 10, BW::Any},
    {"CP", 0x0031, AreaKind::Words, 11, BW::NonNegativeWords},
    {"CI", 0x0035, AreaKind::Words, 12, BW::NonNegativeWords},
    {"CS", 0x0030, AreaKind::Words, 13, BW::Refused},
    {"R", 0x0012, AreaKind::Words, 14, BW::Any},
    {"RX", 0x0012, AreaKind::Words, 14, BW::Any},
    {"D", 0x0004, AreaKind::Words, 15, BW::Any},
    {"B", 0x0002, AreaKind::Words, 16, BW::Any},
    {"W", 0x0017, AreaKind::Words, 17, BW::Any},
    {"Z", 0x001A, AreaKind::Words, 18, BW::Any},
    {"V", 0x0016, AreaKind::Words, 19, BW::Any},
};

constexpr uint64_t kBitAreaBits = kAreaElements;
constexpr uint64_t kWordAreaBits = uint64_t{kAreaElements} * 16;

// Bit areas are packed 16 to a cell, so 65536 bits take 4096 cells; a word area has one cell per
// word.
size_t cellCount(AreaKind kind) { return kind == AreaKind::Bits ? kAreaElements / 16 : kAreaElements; }

// Index of a bit in the flat bit image of an area's cells.
uint32_t flatBit(const AreaInfo &area, uint32_t bitAddress) {
    // Address 0 of a word area must be refused before this point, or the subtraction wraps. Wire
    // address 1606 gives flat bit 1605, which is bit 5 of cell 100.
    return area.kind == AreaKind::Bits ? bitAddress : bitAddress - 1;
}

bool getFlat(const std::vector<uint16_t> &cells, uint32_t i) { return (cells[i >> 4] >> (i & 15)) & 1u; }

void setFlat(std::vector<uint16_t> &cells, uint32_t i, bool value) {
    const uint16_t mask = static_cast<uint16_t>(1u << (i & 15));
    if (value)
        cells[i >> 4] |= mask;
    else
        cells[i >> 4] &= static_cast<uint16_t>(~mask);
}

uint16_t getWord(const AreaInfo &area, const std::vector<uint16_t> &cells, uint32_t address) {
    if (area.kind == AreaKind::Words) return cells[address];
    // A word at bit address 5 takes bits 5 to 15 of cell 0 as its low 11 bits and bits 0 to 4 of
    // cell 1 as its top 5.
    const uint32_t q = address >> 4, r = address & 15;
    // Returning here also keeps the last word address, 65520, from reading cell 4096, one past the
    // end.
    if (r == 0) return cells[q];
    // Checked ranges keep q + 1 inside the area whenever r is not 0.
    return static_cast<uint16_t>((cells[q] >> r) | (cells[q + 1] << (16 - r)));
}

void putWord(const AreaInfo &area, std::vector<uint16_t> &cells, uint32_t address, uint16_t value) {
    if (area.kind == AreaKind::Words) {
        cells[address] = value;
        return;
    }
    // Going bit by bit lets the word start at any bit address and leaves the neighbouring bits in
    // both cells unchanged.
    for (uint32_t b = 0; b < 16; ++b) setFlat(cells, address + b, (value >> b) & 1u);
}

// The frame transfers reach this check too, through cells(), so a CPU outside the range makes them
// throw instead of returning an error.
int cpuIndex(int cpu) {
    if (cpu < kFirstCpu || cpu > kLastCpu)
        throw std::out_of_range("no CPU " + std::to_string(cpu) + " (CPUs are 1 to 4)");
    return cpu - kFirstCpu;
}

const AreaInfo &areaNamed(std::string_view mnemonic) {
    const AreaInfo *area = findArea(mnemonic);
    if (!area) throw std::out_of_range("no area \"" + std::string(mnemonic) + "\"");
    return *area;
}

// Tests a transfer of one element. A word in a bit area needs 16 bits, so M65520 passes as a word
// and M65521 does not.
void requireInRange(const AreaInfo &area, Access access, uint32_t address) {
    if (checkTransfer(area, access, address, 1))
        throw std::out_of_range(std::string(area.mnemonic) + std::to_string(address) + " is outside the area");
}

}  // namespace

const AreaInfo *findArea(std::string_view mnemonic) {
    // The loop reads mnemonic[0], which an empty view does not have.
    if (mnemonic.empty()) return nullptr;
    // The first letter rules out most names without measuring them.
    for (const AreaInfo &area : kAreas)
        if (area.mnemonic[0] == mnemonic[0] && mnemonic == area.mnemonic) return &area;
    return nullptr;
}

const AreaInfo *findAreaByCode(uint16_t deviceCode) {
    for (const AreaInfo &area : kAreas)
        if (area.deviceCode == deviceCode) return &area;
    return nullptr;
}

const AreaInfo *areasBegin() { return std::begin(kAreas); }
const AreaInfo *areasEnd() { return std::end(kAreas); }

uint32_t wireAddress(const AreaInfo &area, uint32_t hostAddress, bool bitAccess) {
    // The 1 is added before the regrouping. For X, host address 516 with bit access becomes 517:
    // units 517 & 0xFF = 5, hundreds 517 >> 9 = 1, wire address 105.
    const uint32_t a = hostAddress + (bitAccess ? 1u : 0u);
    const std::string_view name = area.mnemonic;
    if (name != "X" && name != "Y") return a;
    return (a & 0xFFu) + ((a >> 9) & 0x7FFu) * 100u;
}

ControllerError checkTransfer(const AreaInfo &area, Access access, uint32_t address, uint32_t count) {
    const uint32_t limit = access == Access::Bit ? kMaxBitsPerCommand : kMaxWordsPerCommand;
    // Tested before the address, so a transfer wrong in both ways reports the count. A count of 0
    // passes if the address is in range.
    if (count > limit) return {code::kCountRange, 0x00};

    // Everything is measured in bits of the area's flat image, except word
    // access to a word area, which is measured in words.
    uint64_t first, span, size;
    if (area.kind == AreaKind::Words && access == Access::Word) {
        first = address;
        span = count;
        size = kAreaElements;
    } else if (area.kind == AreaKind::Words) {
        if (address == 0) return {code::kAddressRange, 0x00};
        first = uint64_t{address} - 1;
        span = count;
        size = kWordAreaBits;
    } else {
        first = address;
        span = access == Access::Bit ? count : uint64_t{count} * 16;
        size = kBitAreaBits;
    }
    // A start beyond the area is an address error; a start inside with a tail outside is a count
    // error. A word at M65521 spans 16 bits and ends at 65537, so it reports the count. The 64-bit
    // sum cannot wrap.
    if (first >= size) return {code::kAddressRange, 0x00};
    if (first + span > size) return {code::kCountRange, 0x01};
    return {};
}

ControllerMemory::ControllerMemory() {
    memories_.reserve(kCpuCount * kMemoryCount);
    // This nesting fixes the layout that cells() computes: the memories of CPU 1 first, then those
    // of CPU 2, and so on.
    for (int cpu = 0; cpu < kCpuCount; ++cpu)
        for (int m = 0; m < kMemoryCount; ++m) {
            AreaKind kind = AreaKind::Bits;
            // Rows that share a memory index must agree on the kind, since the last matching row
            // decides the size.
            for (const AreaInfo &area : kAreas)
                if (area.memoryIndex == m) kind = area.kind;
            memories_.emplace_back(cellCount(kind), uint16_t{0});
        }
}

// Takes no lock itself, so the caller must hold lock_ while using the reference. CPU 2 and area D,
// index 15, give 1 x 20 + 15 = memory 35.
ControllerMemory::Cells &ControllerMemory::cells(int cpu, const AreaInfo &area) {
    return memories_[static_cast<size_t>(cpuIndex(cpu) * kMemoryCount + area.memoryIndex)];
}

const ControllerMemory::Cells &ControllerMemory::cells(int cpu, const AreaInfo &area) const {
    return memories_[static_cast<size_t>(cpuIndex(cpu) * kMemoryCount + area.memoryIndex)];
}

void ControllerMemory::setWord(int cpu, std::string_view name, uint32_t address, uint16_t value) {
    const AreaInfo &area = areaNamed(name);
    // Name and address are checked before locking. A bad CPU is found in cells(), still before the
    // write, and the guard releases the lock when that throws.
    requireInRange(area, Access::Word, address);
    std::lock_guard<std::mutex> hold(lock_);
    putWord(area, cells(cpu, area), address, value);
}

uint16_t ControllerMemory::word(int cpu, std::string_view name, uint32_t address) const {
    const AreaInfo &area = areaNamed(name);
    requireInRange(area, Access::Word, address);
    std::lock_guard<std::mutex> hold(lock_);
    return getWord(area, cells(cpu, area), address);
}

void ControllerMemory::setBit(int cpu, std::string_view name, uint32_t address, bool value) {
    const AreaInfo &area = areaNamed(name);
    requireInRange(area, Access::Bit, address);
    std::lock_guard<std::mutex> hold(lock_);
    setFlat(cells(cpu, area), flatBit(area, address), value);
}

bool ControllerMemory::bit(int cpu, std::string_view name, uint32_t address) const {
    const AreaInfo &area = areaNamed(name);
    requireInRange(area, Access::Bit, address);
    std::lock_guard<std::mutex> hold(lock_);
    return getFlat(cells(cpu, area), flatBit(area, address));
}

void ControllerMemory::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    for (Cells &c : memories_) std::fill(c.begin(), c.end(), uint16_t{0});
}

ControllerError ControllerMemory::readBits(int cpu, const AreaInfo &area, uint32_t address, uint32_t count,
                                           uint8_t *bits) const {
    // An error returns before the output is written; otherwise the caller's buffer must have room
    // for count bytes.
    if (ControllerError e = checkTransfer(area, Access::Bit, address, count)) return e;
    std::lock_guard<std::mutex> hold(lock_);
    const Cells &c = cells(cpu, area);
    const uint32_t first = flatBit(area, address);
    for (uint32_t i = 0; i < count; ++i) bits[i] = getFlat(c, first + i) ? 1 : 0;
    return {};
}

ControllerError ControllerMemory::readWords(int cpu, const AreaInfo &area, uint32_t address, uint32_t count,
                                            uint16_t *words) const {
    if (ControllerError e = checkTransfer(area, Access::Word, address, count)) return e;
    // Word access to a bit area steps 16 bits per word: word w starts at
    // bit address + 16 w.
    const uint32_t stride = area.kind == AreaKind::Bits ? 16 : 1;
    std::lock_guard<std::mutex> hold(lock_);
    const Cells &c = cells(cpu, area);
    for (uint32_t w = 0; w < count; ++w) words[w] = getWord(area, c, address + w * stride);
    return {};
}

ControllerError ControllerMemory::writeBits(int cpu, const AreaInfo &area, uint32_t address, uint32_t count,
                                            const uint8_t *bits) {
    if (ControllerError e = checkTransfer(area, Access::Bit, address, count)) return e;
    std::lock_guard<std::mutex> hold(lock_);
    Cells &c = cells(cpu, area);
    const uint32_t first = flatBit(area, address);
    // Any byte other than 0 sets the bit, so a caller that accepts only 0 and 1 must check that
    // itself.
    for (uint32_t i = 0; i < count; ++i) setFlat(c, first + i, bits[i] != 0);
    return {};
}

ControllerError ControllerMemory::writeWords(int cpu, const AreaInfo &area, uint32_t address, uint32_t count,
                                             const uint16_t *words) {
    if (ControllerError e = checkTransfer(area, Access::Word, address, count)) return e;
    const uint32_t stride = area.kind == AreaKind::Bits ? 16 : 1;
    std::lock_guard<std::mutex> hold(lock_);
    Cells &c = cells(cpu, area);
    // Two words written at M3 cover bits 3 to 34: the second starts at 3 + 16 = 19.
    for (uint32_t w = 0; w < count; ++w) putWord(area, c, address + w * stride, words[w]);
    return {};
}

}  // namespace talven::sim
