// Where the console listens and who may use it, from the [console] table
// of the gateway's configuration:
//
//   [console]
//   listen = "127.0.0.1:8470"              # host:port; port 0 picks a free one
//   token_env = "TALVEN_CONSOLE_TOKEN"     # bearer token from this variable ...
//   token_file = "/etc/talven/console.token"  # ... or from this file (one of the two)
//   client_queue = 64                      # live updates a browser may fall behind by
//   max_clients = 8                        # browsers with a live update stream at once
//   frames = 200                           # frames kept per line for the frame view
//
// A loopback address needs no token (one may still be given); any other
// address is refused without one, so that a console on a plant network is
// never open to everyone on it.
#ifndef TALVEN_CONSOLE_SETTINGS_H
#define TALVEN_CONSOLE_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <toml++/toml.h>

namespace talven::console {

struct Settings {
    std::string host = "127.0.0.1";
    uint16_t port = 8470;
    std::string token;        // empty: none (loopback only)
    std::string tokenSource;  // "environment variable NAME" / "file PATH", for the log line
    std::size_t clientQueue = 64;
    std::size_t maxClients = 8;
    std::size_t framesPerLine = 200;
};

// A configuration fault, its text "FILE:LINE: console.KEY: what is wrong".
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The [console] table of `root`, or nothing when there is none. `file`
// names the configuration in messages. Reads the token from its variable
// or file. Throws SettingsError.
std::optional<Settings> settingsFromToml(const toml::table &root, const std::string &file);

// 127.0.0.0/8, ::1 and "localhost".
bool isLoopbackHost(const std::string &host);

}  // namespace talven::console

#endif
