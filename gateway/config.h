// The gateway's configuration, read from one TOML file and checked before
// anything is opened or connected. Every fault is reported with the file,
// the line and the key ("gw.toml:12: tag.type: ...").
//
// Tags, units and groups are flat tables that name each other:
//
//   [[line]]  name, port, timeout_ms
//   [[unit]]  name, line, address
//   [[group]] name, interval_ms
//   [[tag]]   name, unit, group, address, type, ...
//
// Only names and structure are checked here; whether an address names an
// element of the driver's areas is checked against the driver's own table
// once it is loaded, still before anything connects.
#ifndef TALVEN_GATEWAY_CONFIG_H
#define TALVEN_GATEWAY_CONFIG_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console/settings.h"

namespace talven::gateway {

enum class TagType { BOOL, INT16, UINT16, INT32, UINT32, FLOAT32 };
enum class WordOrder { LOW_FIRST, HIGH_FIRST };

struct BrokerConfig {
    std::string host;
    uint16_t port = 1883;
    bool tls = false;
    std::string caFile, certFile, keyFile;
    std::string clientId;  // default "talven-" + gateway id
    std::string username;
    std::string password;  // from password_env or password_file, never the file itself
    int keepaliveS = 30;
    int reconnectMinMs = 500;
    int reconnectMaxMs = 30000;
};

struct LineConfig {
    std::string name;
    std::string port;  // "" the built-in simulator
    int timeoutMs = 2000;
    std::string parameters;  // the driver's parameter file, "" none
    int sourceLine = 0;
};

struct UnitConfig {
    std::string name;
    std::size_t line = 0;  // index into lines
    std::string address;   // unit address text, "-C1 -F0"
    int sourceLine = 0;
};

struct GroupConfig {
    std::string name;
    int intervalMs = 1000;
};

struct TagConfig {
    std::string name;
    std::size_t unit = 0;   // index into units
    std::size_t group = 0;  // index into groups
    std::string address;    // "D100", "M5", "D200:4"
    TagType type = TagType::UINT16;
    WordOrder wordOrder = WordOrder::LOW_FIRST;
    double scale = 1.0;
    double offset = 0.0;
    double deadband = 0.0;
    bool writable = false;
    int sourceLine = 0;   // of [[tag]]
    int addressLine = 0;  // of its address key
};

// What the gateway publishes: its JSON topics, Sparkplug B messages of an
// edge node (gateway/sparkplug/), or both over two connections.
enum class PublishMode { JSON, SPARKPLUG, BOTH };

struct SparkplugConfig {
    std::string group;        // group id
    std::string node;         // edge node id, default the gateway's id
    std::string primaryHost;  // "" none: data flows whenever the broker is there
    std::string clientId;     // default the broker's client id + "-sparkplug"
};

struct GatewayConfig {
    std::string file;
    std::string id;
    BrokerConfig broker;
    int refreshS = 300;              // full refresh of every tag, 0 never
    std::size_t bufferSize = 10000;  // updates held while the broker is away
    std::string store;               // SQLite file for the buffer, "" in memory
    int storeCommitMs = 200;
    int shutdownFlushMs = 3000;
    int statsS = 10;                 // period of the stats topic
    std::string capture;             // pcapng file of every line's traffic, "" none
    uint64_t captureLimitBytes = 0;  // per file before it rotates; 0 the runtime's default
    int captureFiles = -1;           // rotated files kept; -1 the runtime's default
    PublishMode publish = PublishMode::JSON;
    SparkplugConfig sparkplug;
    std::vector<LineConfig> lines;
    std::vector<UnitConfig> units;
    std::vector<GroupConfig> groups;
    std::vector<TagConfig> tags;
    std::optional<console::Settings> console;  // [console]: the web console and /metrics
};

// "FILE:LINE: KEY: what is wrong"
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ConfigError. password_env is looked up in the environment now.
GatewayConfig loadConfig(const std::string &file);
GatewayConfig parseConfig(const std::string &text, const std::string &file);

const char *typeName(TagType type);
// Controller words a value of the type takes.
int wordsOf(TagType type);

}  // namespace talven::gateway

#endif
