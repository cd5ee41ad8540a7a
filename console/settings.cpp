/*
 * Reads the console table of the parsed configuration into Settings and throws on the first fault
 * it finds. settingsFromToml refuses unknown keys, then reads the values through TableReader,
 * which ties its messages to a source line, and parseListen splits the address. The token is
 * loaded and checked next, and the last step weighs host and token together, so it has to follow
 * both.
 */
#include "console/settings.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace talven::console {

namespace {

// Keeps a reference to the table, so the parsed configuration must outlive the reader. An absent
// key comes back as nullopt, which leaves the default in Settings; a wrong type or range throws.
class TableReader {
public:
    TableReader(const toml::table &table, std::string file) : table_(table), file_(std::move(file)) {}

    [[noreturn]] void fail(const toml::source_region &where, const std::string &key, const std::string &what) const {
        std::ostringstream text;
        text << file_ << ':' << where.begin.line << ": console." << key << ": " << what;
        throw SettingsError(text.str());
    }
    [[noreturn]] void fail(const std::string &key, const std::string &what) const {
        // Points at the key's own line, or at the table's when the key is absent.
        const toml::node *node = table_.get(key);
        fail(node ? node->source() : table_.source(), key, what);
    }

    std::optional<std::string> text(const std::string &key) const {
        const toml::node *node = table_.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_string()) fail(key, "must be a string");
        return node->as_string()->get();
    }

    std::optional<int64_t> integer(const std::string &key, int64_t low, int64_t high) const {
        const toml::node *node = table_.get(key);
        if (node == nullptr) return std::nullopt;
        if (!node->is_integer()) fail(key, "must be an integer");
        const int64_t value = node->as_integer()->get();
        if (value < low || value > high)
            fail(key, "must be from " + std::to_string(low) + " to " + std::to_string(high));
        return value;
    }

    // A misspelt key throws here instead of silently leaving a default in force. A new key must
    // also be added to this list.
    void refuseUnknownKeys() const {
        static const char *const known[] = {"listen",       "token_env",   "token_file",
                                            "client_queue", "max_clients", "frames"};
        for (const auto &[key, node] : table_) {
            bool found = false;
            for (const char *name : known) found = found || key.str() == name;
            if (!found) fail(node.source(), std::string(key.str()), "unknown key");
        }
    }

private:
    const toml::table &table_;
    std::string file_;
};

void parseListen(const TableReader &reader, const std::string &listen, Settings *settings) {
    // "HOST:PORT", "[V6]:PORT"
    std::string host;
    std::string port;
    if (!listen.empty() && listen.front() == '[') {
        // For "[::1]:8470" close is 4: the host is the 3 characters from 1, "::1", and the port
        // starts at 6. The brackets are dropped, and isLoopbackHost compares the bare address.
        const auto close = listen.find(']');
        if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
            reader.fail("listen", "expected \"[ADDRESS]:PORT\"");
        host = listen.substr(1, close - 1);
        port = listen.substr(close + 2);
    } else {
        const auto colon = listen.rfind(':');
        if (colon == std::string::npos || colon == 0) reader.fail("listen", "expected \"HOST:PORT\"");
        host = listen.substr(0, colon);
        port = listen.substr(colon + 1);
    }
    char *end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    // end must have reached the terminator, so "80x" is refused. An empty port needs its own test
    // because strtol then stops at the terminator too. A value too big for long comes back as
    // LONG_MAX or LONG_MIN and fails the range.
    if (port.empty() || *end != '\0' || number < 0 || number > 65535)
        reader.fail("listen", "port must be a number from 0 to 65535");
    settings->host = host;
    settings->port = static_cast<uint16_t>(number);
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of blanks only becomes empty, which the callers treat as no token.
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

bool isLoopbackHost(const std::string &host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

std::optional<Settings> settingsFromToml(const toml::table &root, const std::string &file) {
    const toml::node *node = root.get("console");
    if (node == nullptr) return std::nullopt;
    if (!node->is_table()) {
        std::ostringstream text;
        text << file << ':' << node->source().begin.line << ": console: must be a table";
        throw SettingsError(text.str());
    }
    const TableReader reader(*node->as_table(), file);
    reader.refuseUnknownKeys();

    Settings settings;
    if (auto listen = reader.text("listen")) parseListen(reader, *listen, &settings);
    if (auto value = reader.integer("client_queue", 1, 100000)) settings.clientQueue = static_cast<std::size_t>(*value);
    if (auto value = reader.integer("max_clients", 1, 64)) settings.maxClients = static_cast<std::size_t>(*value);
    if (auto value = reader.integer("frames", 1, 10000)) settings.framesPerLine = static_cast<std::size_t>(*value);

    const auto tokenEnv = reader.text("token_env");
    const auto tokenFile = reader.text("token_file");
    if (tokenEnv && tokenFile) reader.fail("token_file", "give token_env or token_file, not both");
    if (tokenEnv) {
        // An unset variable and a blank one are both refused, so a configuration that names a
        // source never ends up running without a token.
        const char *value = std::getenv(tokenEnv->c_str());
        if (value == nullptr || trimmed(value).empty())
            reader.fail("token_env", "environment variable " + *tokenEnv + " is not set or empty");
        settings.token = trimmed(value);
        settings.tokenSource = "environment variable " + *tokenEnv;
    } else if (tokenFile) {
        std::ifstream in(*tokenFile);
        if (!in) reader.fail("token_file", "cannot read " + *tokenFile);
        std::ostringstream content;
        content << in.rdbuf();
        settings.token = trimmed(content.str());
        if (settings.token.empty()) reader.fail("token_file", *tokenFile + " holds no token");
        settings.tokenSource = "file " + *tokenFile;
    }
    // The token also travels as a cookie value.
    for (const char c : settings.token)
        if (c <= ' ' || c > '~' || c == ';' || c == ',' || c == '"' || c == '\\')
            reader.fail(tokenEnv ? "token_env" : "token_file",
                        "the token may hold printable ASCII except space, ; , \" and \\");
    if (settings.token.empty() && !isLoopbackHost(settings.host))
        reader.fail("listen", settings.host + " is not a loopback address: give token_env or token_file");
    return settings;
}

}  // namespace talven::console
