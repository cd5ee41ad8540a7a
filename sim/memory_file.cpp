#include "sim/memory_file.h"

#include <charconv>
#include <fstream>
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
    if (ec != std::errc() || end != token.data() + token.size() || magnitude > 0xFFFFFFFFull) return false;
    value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

// Whatever the file is (/dev/zero, a FIFO, a file of gigabytes) the load
// holds at most one line and stops after kMaxFileBytes: a complete memory
// of four CPUs written out is about 30 MB, one area of 65536 words on one
// line under 0.5 MB.
constexpr std::size_t kMaxLineBytes = 1 << 20;
constexpr std::uint64_t kMaxFileBytes = 64ull << 20;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated token of rest, taken off its front; empty at the end.
std::string_view nextToken(std::string_view &rest) {
    std::size_t begin = 0;
    while (begin < rest.size() && isBlank(rest[begin])) ++begin;
    std::size_t end = begin;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    const std::string_view token = rest.substr(begin, end - begin);
    rest.remove_prefix(end);
    return token;
}

class LineReader {
public:
    explicit LineReader(std::istream &text) : text_(text), line_(kMaxLineBytes + 1) {}

    // The next line without its LF; false at the end of the text. Fails
    // through `fail` when the line or the text is too long.
    template <class Fail> bool next(std::string_view &line, const Fail &fail) {
        if (!text_.good()) return false;
        text_.getline(line_.data(), static_cast<std::streamsize>(line_.size()));
        const auto taken = static_cast<std::size_t>(text_.gcount());
        consumed_ += taken;
        if (consumed_ > kMaxFileBytes) fail("the file goes on past " + std::to_string(kMaxFileBytes >> 20) + " MiB");
        if (text_.fail() && !text_.eof())  // the buffer filled before a LF came
            fail("line longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB");
        if (text_.fail()) return false;  // nothing left
        // The LF is counted but not stored; the last line may lack one.
        line = std::string_view(line_.data(), text_.eof() ? taken : taken - 1);
        return true;
    }

private:
    std::istream &text_;
    std::vector<char> line_;
    std::uint64_t consumed_ = 0;
};

}  // namespace

void loadMemory(ControllerMemory &memory, std::istream &text, const std::string &sourceName) {
    LineReader reader(text);
    std::string_view line;
    int lineNumber = 0;
    auto fail = [&](const std::string &what) {
        throw SimError(SimError::Kind::MemoryFile, sourceName + ":" + std::to_string(lineNumber) + ": " + what);
    };
    while ((++lineNumber, reader.next(line, fail))) {
        std::string_view rest = line;
        if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
        const std::string_view cpuText = nextToken(rest), areaText = nextToken(rest), addressText = nextToken(rest);
        std::string_view valueText = nextToken(rest);
        if (cpuText.empty()) continue;
        if (valueText.empty()) fail("expected CPU AREA ADDRESS VALUE...");

        int64_t cpu, address;
        if (!parseNumber(cpuText, false, cpu) || cpu < kFirstCpu || cpu > kLastCpu)
            fail("CPU " + quoted(cpuText) + " is not 1 to 4");
        const AreaInfo *area = findArea(areaText);
        if (!area) fail("no area " + quoted(areaText));
        if (!parseNumber(addressText, false, address)) fail("address " + quoted(addressText) + " is no number");

        const bool bits = area->kind == AreaKind::Bits;
        for (uint64_t at = static_cast<uint64_t>(address); !valueText.empty(); ++at, valueText = nextToken(rest)) {
            int64_t value;
            const bool ok = parseNumber(valueText, !bits, value);
            if (bits && (!ok || value > 1)) fail(quoted(valueText) + ": bit area " + area->mnemonic + " takes 0 or 1");
            if (!bits && (!ok || value < -32768 || value > 0xFFFF)) fail(quoted(valueText) + " is no 16-bit word");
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
    std::ifstream file(path, std::ios::binary);
    if (!file) throw SimError(SimError::Kind::MemoryFile, path + ": cannot be read");
    loadMemory(memory, file, path);
}

}  // namespace talven::sim
