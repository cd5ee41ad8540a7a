// The gateway's side of its web console (console/): the configured lines,
// groups and tags registered with it, and every tag payload the gateway
// publishes shown in its table, so the page shows what the broker gets.
#ifndef TALVEN_GATEWAY_CONSOLE_LINK_H
#define TALVEN_GATEWAY_CONSOLE_LINK_H

#include <memory>
#include <string>
#include <unordered_map>

#include "console/console.h"
#include "gateway/config.h"

namespace talven::gateway {

class ConsoleLink {
public:
    // Null when the configuration has no [console] table.
    static std::unique_ptr<ConsoleLink> create(const GatewayConfig &config);

    console::Console &console() { return console_; }
    // Any topic and payload the gateway publishes; those of tags update the
    // console's table.
    void published(const std::string &topic, const std::string &payload);

private:
    ConsoleLink(const GatewayConfig &config, const console::Settings &settings);

    console::Console console_;
    std::unordered_map<std::string, int> tagOfTopic_;
};

}  // namespace talven::gateway

#endif
