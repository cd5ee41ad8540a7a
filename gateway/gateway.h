// `talven gateway CONFIG.toml`: the lines' tags published to a broker,
// writes taken back, until SIGINT or SIGTERM.
#ifndef TALVEN_GATEWAY_GATEWAY_H
#define TALVEN_GATEWAY_GATEWAY_H

#include <string>

namespace talven::gateway {

// Exit codes: 0 after a signal, 2 for a configuration that cannot be used
// (nothing was opened or connected), 1 when the gateway cannot start
// (driver, store). Call it before any other thread is started: it blocks
// SIGINT and SIGTERM and waits for them itself.
int runGateway(const std::string &configFile);

}  // namespace talven::gateway

#endif
