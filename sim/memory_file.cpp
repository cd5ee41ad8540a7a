#include "sim/memory_file.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace talven::sim {

namespace {

// Decimal, "0x" hexadecimal, or (when allowed) negative decimal; the whole
// token must be taken.
bool parseNumber(std::string_view token, bool allowNegative, int64_t &value) {
    bool negative = false;
    if (allowNegative && !token.empty() && token[0] == '-') {
        negative = true;
        token.remove_prefix(1);
    }
    int base = 10;
    if (!negative && token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        base = 16;
        token.remove_prefix(2);
    }
    if (token.empty() || token[0] == '-' || token[0] == '+') return false;
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), magnitude, base);
    if (ec != std::errc() || end != token.data() + token.size() || magnitude > 0xFFFFFFFFull)
        return false;
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

}  // namespace

void loadMemory(ControllerMemory &memory, std::istream &text, const std::string &sourceName) {
    std::string line;
    std::vector<std::string> tokens;
    for (int lineNumber = 1; std::getline(text, line); ++lineNumber) {
        auto fail = [&](const std::string &what) {
            throw SimError(SimError::Kind::MemoryFile,
                           sourceName + ":" + std::to_string(lineNumber) + ": " + what);
        };
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream fields(line);
        tokens.clear();
        for (std::string token; fields >> token;) tokens.push_back(token);
        if (tokens.empty()) continue;
        if (tokens.size() < 4) fail("expected CPU AREA ADDRESS VALUE...");

        int64_t cpu, address;
        if (!parseNumber(tokens[0], false, cpu) || cpu < kFirstCpu || cpu > kLastCpu)
            fail("CPU \"" + tokens[0] + "\" is not 1 to 4");
        const AreaInfo *area = findArea(tokens[1]);
        if (!area) fail("no area \"" + tokens[1] + "\"");
        if (!parseNumber(tokens[2], false, address)) fail("address \"" + tokens[2] + "\" is no number");

        const bool bits = area->kind == AreaKind::Bits;
        for (size_t i = 3; i < tokens.size(); ++i) {
            int64_t value;
            const bool ok = parseNumber(tokens[i], !bits, value);
            if (bits && (!ok || value > 1))
                fail("\"" + tokens[i] + "\": bit area " + area->mnemonic + " takes 0 or 1");
            if (!bits && (!ok || value < -32768 || value > 0xFFFF))
                fail("\"" + tokens[i] + "\" is no 16-bit word");
            const uint64_t at = static_cast<uint64_t>(address) + (i - 3);
            const Access access = bits ? Access::Bit : Access::Word;
            if (at > 0xFFFFFFFFull || checkTransfer(*area, access, static_cast<uint32_t>(at), 1))
                fail(std::string(area->mnemonic) + std::to_string(at) + " is outside the area");
            if (bits)
                memory.setBit(static_cast<int>(cpu), area->mnemonic, static_cast<uint32_t>(at), value != 0);
            else
                memory.setWord(static_cast<int>(cpu), area->mnemonic, static_cast<uint32_t>(at),
                               static_cast<uint16_t>(value));
        }
    }
}

void loadMemoryFile(ControllerMemory &memory, const std::string &path) {
    std::ifstream file(path);
    if (!file) throw SimError(SimError::Kind::MemoryFile, path + ": cannot be read");
    loadMemory(memory, file, path);
}

}  // namespace talven::sim
