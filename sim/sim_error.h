// Why the simulator could not start.
#ifndef TALVEN_SIM_SIM_ERROR_H
#define TALVEN_SIM_SIM_ERROR_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talven::sim {

class SimError : public std::runtime_error {
public:
    enum class Kind {
        MemoryFile,  // the start-up memory file is missing or wrong
        Transport,   // no listening socket or no pseudo-terminal
    };
    SimError(Kind kind, const std::string &message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Text from outside (a token of a file) as an error message shows it: in
// quotes, at most 32 characters, bytes that do not print as \xNN, and "..."
// where it was cut.
inline std::string quoted(std::string_view text) {
    constexpr std::size_t kShown = 32;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    if (text.size() > kShown) out += "...";
    return out + "\"";
}

}  // namespace talven::sim

#endif
