// The parameter file's text: the parser reads only the bytes it is given
// (they end an allocation of exactly their size, with no terminator),
// takes no piece of an over-long line, and what it takes is what a file
// written from its entries gives again. The lookup finds the first entry of
// a name, and the integer reader takes back every value it wrote.
//
// Input: the file's bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "runtime/parameter_text.h"

using namespace talven_fuzz;
namespace rt = talven::runtime;

namespace {

bool sameEntries(const rt::ParameterText &a, const rt::ParameterText &b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (size_t i = 0; i < a.entries.size(); ++i) {
        const rt::ParameterEntry &x = a.entries[i];
        const rt::ParameterEntry &y = b.entries[i];
        if (x.section != y.section || x.key != y.key || x.value != y.value) return false;
    }
    return true;
}

void checkEntries(const rt::ParameterText &text, const std::vector<uint8_t> &bytes) {
    int lines = 1;
    for (uint8_t byte : bytes) lines += byte == '\n';
    for (int line : text.longLines)
        if (line < 1 || line > lines) fail("long line %d of %d lines", line, lines);
    int previous = 0;
    size_t checked = 0;
    for (const rt::ParameterEntry &entry : text.entries) {
        if (entry.line < previous || entry.line < 1 || entry.line > lines) fail("entry on line %d", entry.line);
        previous = entry.line;
        if (std::binary_search(text.longLines.begin(), text.longLines.end(), entry.line))
            fail("a piece of long line %d was taken", entry.line);
        if (entry.key.find('\n') != std::string::npos || entry.value.find('\n') != std::string::npos ||
            entry.key.find('=') != std::string::npos)
            fail("entry of line %d holds a line feed or its key an '='", entry.line);
        // A name holding a NUL byte cannot be asked for; the first entries
        // are asked for (each lookup walks them all).
        bool askable = ++checked <= 64 && entry.section.find('\0') == std::string::npos &&
                       entry.key.find('\0') == std::string::npos;
        const rt::ParameterEntry *found =
            askable ? rt::findParameter(text, entry.section.c_str(), entry.key.c_str()) : &entry;
        if (!found || found->line > entry.line) fail("the lookup of line %d's key found a later entry", entry.line);
        int32_t value;
        if (rt::parseParameterInteger(entry.value, &value)) {
            int32_t again;
            if (!rt::parseParameterInteger(std::to_string(value), &again) || again != value)
                fail("%d written out does not read back", value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);  // nothing after the last byte
    rt::ParameterText text = rt::parseParameterText(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    checkEntries(text, bytes);

    std::string written;
    bool fits = true;
    for (const rt::ParameterEntry &entry : text.entries) {
        std::string header = "[" + entry.section + "]\n";
        std::string line = entry.key + " = " + entry.value + "\n";
        fits = fits && header.size() <= rt::LONGEST_PARAMETER_LINE && line.size() <= rt::LONGEST_PARAMETER_LINE;
        written += header + line;
    }
    if (!fits) return 0;
    rt::ParameterText again = rt::parseParameterText(written.data(), written.size());
    if (!sameEntries(text, again))
        fail("a file written from the %zu entries reads back otherwise", text.entries.size());
    return 0;
}
