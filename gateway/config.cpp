/*
 * Turns TOML text into a checked GatewayConfig and throws ConfigError at the first fault. One
 * Reader does the typed lookups and words the errors, while parseConfig walks the sections in a
 * fixed order. That order matters: the gateway id feeds the default broker client id, the broker's
 * client id feeds the Sparkplug default, and names are looked up in vectors filled earlier, so
 * lines come before units, and units and groups before tags. References are stored as indices into
 * those vectors. The TYPES table serves both the parser and the type helpers that the address code
 * calls.
 */
#include "gateway/config.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>

// Must stand before the include: it makes toml::parse throw toml::parse_error, which parseConfig
// catches, and return a plain table that can be assigned to root.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "tools/arguments.h"

namespace talven::gateway {
namespace {

// Typed lookups on the parsed tree. An absent optional key gives nullopt, while a key of the wrong
// type throws, so a caller's value_or default replaces a missing key and does not hide a mistyped
// one.
class Reader {
public:
    explicit Reader(const std::string &file) : file_(file) {}

    // Every fault the Reader finds ends here as a ConfigError. A begin line of 0 means the
    // position is unknown, so the number is left out; an empty key is left out too, as for syntax
    // errors. Being noreturn, it lets callers go on without a return or an else branch.
    [[noreturn]] void fail(const toml::source_region &where, const std::string &key, const std::string &what) const {
        std::ostringstream text;
        text << file_;
        if (where.begin.line) text << ":" << where.begin.line;
        text << ": " << (key.empty() ? "" : key + ": ") << what;
        throw ConfigError(text.str());
    }
    [[noreturn]] void fail(const toml::node &node, const std::string &key, const std::string &what) const {
        fail(node.source(), key, what);
    }

    // Refuses keys a table does not have, which are mostly typing errors.
    void onlyKeys(const toml::table &table, const std::string &section,
                  std::initializer_list<const char *> keys) const {
        // Looks at this one level only; nested tables need a call of their own. A new setting has
        // to be added to its section's list as well, or it is refused here before it is read.
        for (auto &&[key, node] : table) {
            bool known = false;
            for (const char *k : keys) known = known || key.str() == k;
            if (!known) fail(node, section + "." + std::string(key.str()), "unknown key");
        }
    }

    // An absent optional section gives a shared empty table, so callers can run the same lookups
    // on it and get nullopt for each key. It is static because the returned reference outlives the
    // call. A present section is returned by reference into the tree, so the tree must outlive it.
    const toml::table &table(const toml::table &parent, const char *key, bool required) const {
        static const toml::table empty;
        const toml::node *node = parent.get(key);
        if (!node) {
            if (required) fail(parent, key, "missing section [" + std::string(key) + "]");
            return empty;
        }
        if (!node->is_table()) fail(*node, key, "must be a table [" + std::string(key) + "]");
        return *node->as_table();
    }

    // [[key]] arrays of tables.
    std::vector<const toml::table *> tables(const toml::table &parent, const char *key) const {
        // The pointers lead into the parsed tree and hold as long as it does. An absent key gives
        // an empty list, not an error; parseConfig reports the missing kind after its loop.
        std::vector<const toml::table *> out;
        const toml::node *node = parent.get(key);
        if (!node) return out;
        const toml::array *array = node->as_array();
        if (!array || !array->is_array_of_tables())
            fail(*node, key, "must be written as [[" + std::string(key) + "]] tables");
        // The check above guarantees that each element is a table, so as_table() gives no null
        // here.
        for (const toml::node &element : *array) out.push_back(element.as_table());
        return out;
    }

    // A key written as "" comes back as an empty string, distinct from nullopt. Callers that
    // cannot take an empty value have to test for it themselves or use requiredText.
    std::optional<std::string> text(const toml::table &t, const std::string &section, const char *key) const {
        const toml::node *node = t.get(key);
        if (!node) return std::nullopt;
        if (!node->is_string()) fail(*node, section + "." + key, "must be a string in quotes");
        return node->as_string()->get();
    }
    std::string requiredText(const toml::table &t, const std::string &section, const char *key) const {
        std::optional<std::string> value = text(t, section, key);
        if (!value) fail(t, section + "." + key, "missing");
        // The lookup cannot be null here, since text() has just returned a value for this key.
        if (value->empty()) fail(*t.get(key), section + "." + key, "must not be empty");
        return *value;
    }

    // Both bounds are inclusive. They also protect the callers' narrowing casts: each upper bound
    // passed for an int field fits an int, so raising one past that range would need a wider
    // field.
    std::optional<int64_t> integer(const toml::table &t, const std::string &section, const char *key, int64_t low,
                                   int64_t high) const {
        const toml::node *node = t.get(key);
        if (!node) return std::nullopt;
        if (!node->is_integer()) fail(*node, section + "." + key, "must be a whole number");
        int64_t value = node->as_integer()->get();
        if (value < low || value > high)
            fail(*node, section + "." + key,
                 std::to_string(value) + " is outside " + std::to_string(low) + " to " + std::to_string(high));
        return value;
    }
    // Takes whole numbers as well as fractions, so "scale = 2" and "scale = 2.0" both give 2.0.
    std::optional<double> number(const toml::table &t, const std::string &section, const char *key) const {
        const toml::node *node = t.get(key);
        if (!node) return std::nullopt;
        if (!node->is_number()) fail(*node, section + "." + key, "must be a number");
        return node->value<double>();
    }
    std::optional<bool> flag(const toml::table &t, const std::string &section, const char *key) const {
        const toml::node *node = t.get(key);
        if (!node) return std::nullopt;
        if (!node->is_boolean()) fail(*node, section + "." + key, "must be true or false");
        return node->as_boolean()->get();
    }

    // Gives the node whose line an error should name. The key must be present, because the lookup
    // is dereferenced without a test.
    const toml::node &at(const toml::table &t, const char *key) const { return *t.get(key); }

private:
    // A reference, not a copy: the string given to the constructor must outlive the Reader.
    // parseConfig passes its own parameter, which does.
    const std::string &file_;
};

// Names end up as one level of a topic: nothing that means something there.
bool isTopicLevel(const std::string &name) {
    if (name.empty()) return false;
    // A list of allowed characters, so the MQTT separator '/' and the wildcards '+' and '#' fall
    // out without being named: "hall/1" is refused, "hall-1" passes. The cast is needed because
    // isalnum is undefined for negative char values.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

// Tail of the error messages for names that isTopicLevel refuses; the two have to change together.
const char *const TOPIC_LEVEL_RULE = "use letters, digits, '_', '-' and '.' only";

void parseBrokerUrl(const Reader &reader, const toml::table &t, BrokerConfig &broker) {
    std::string url = reader.requiredText(t, "broker", "url");
    const toml::node &node = reader.at(t, "url");
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        broker.tls = true;
        broker.port = 8883;
    } else {
        reader.fail(node, "broker.url", "\"" + url + "\": write mqtt://HOST:PORT or mqtts://HOST:PORT");
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string host = rest, port;
    // A bracketed host is handled first because its address contains colons itself; searching for
    // the last colon would cut the address apart.
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string::npos) reader.fail(node, "broker.url", "\"" + url + "\": no ']' after the IPv6 host");
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') reader.fail(node, "broker.url", "\"" + url + "\": ':' expected after ']'");
            port = rest.substr(close + 2);
        }
    } else if (std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty()) reader.fail(node, "broker.url", "\"" + url + "\" names no host");
    if (rest.find('/') != std::string::npos) reader.fail(node, "broker.url", "\"" + url + "\": no path is taken");
    if (!port.empty() || rest.find(':') != std::string::npos) {
        char *end = nullptr;
        // The end pointer catches trailing text such as "18x3". A number too large for long comes
        // back as the largest long, which the range check refuses, so the cast to 16 bits below
        // loses nothing.
        long value = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || value < 1 || value > 65535)
            reader.fail(node, "broker.url", "\"" + url + "\": the port must be 1 to 65535");
        broker.port = static_cast<uint16_t>(value);
    }
    broker.host = host;
}

// Asks for read permission without opening the file. An empty path fails, so a file key written as
// "" is refused as unreadable.
bool readableFile(const std::string &path) { return ::access(path.c_str(), R_OK) == 0; }

// The URL is parsed before the certificate keys because it sets broker.tls, which decides whether
// those keys are allowed and whether ca_file is required.
void parseBroker(const Reader &reader, const toml::table &t, const std::string &id, BrokerConfig &broker) {
    reader.onlyKeys(t, "broker",
                    {"url", "client_id", "username", "password_env", "password_file", "ca_file", "cert_file",
                     "key_file", "keepalive_s", "reconnect_min_ms", "reconnect_max_ms", "password"});
    // "password" is in the list of accepted keys just so that it gets this advice instead of
    // "unknown key".
    if (t.get("password"))
        reader.fail(reader.at(t, "password"), "broker.password",
                    "the password is not written in the configuration: use password_env or password_file");
    parseBrokerUrl(reader, t, broker);
    broker.clientId = reader.text(t, "broker", "client_id").value_or("talven-" + id);
    // The default begins with "talven-" and cannot be empty, so an empty id here means the key was
    // written and at() finds it.
    if (broker.clientId.empty()) reader.fail(reader.at(t, "client_id"), "broker.client_id", "must not be empty");
    broker.username = reader.text(t, "broker", "username").value_or("");

    std::optional<std::string> env = reader.text(t, "broker", "password_env");
    std::optional<std::string> file = reader.text(t, "broker", "password_file");
    if (env && file)
        reader.fail(reader.at(t, "password_file"), "broker.password_file",
                    "give password_env or password_file, not both");
    // applyBrokerAccess sets credentials only when there is a username, so a password on its own
    // would be dropped silently.
    if ((env || file) && broker.username.empty())
        reader.fail(reader.at(t, env ? "password_env" : "password_file"),
                    env ? "broker.password_env" : "broker.password_file", "a password needs a username");
    if (env) {
        // A variable that is set but empty is accepted and gives an empty password; only an unset
        // one is an error.
        const char *value = std::getenv(env->c_str());
        if (!value)
            reader.fail(reader.at(t, "password_env"), "broker.password_env", "the variable " + *env + " is not set");
        broker.password = value;
    }
    if (file) {
        std::ifstream in(*file);
        if (!in) reader.fail(reader.at(t, "password_file"), "broker.password_file", "cannot read " + *file);
        // The password is the first line alone. getline removes the newline, and the carriage
        // return is removed as well so that a file with Windows line endings gives the same
        // password. An empty file gives an empty password.
        std::getline(in, broker.password);
        if (!broker.password.empty() && broker.password.back() == '\r') broker.password.pop_back();
    }

    for (auto [key, target] : {std::pair<const char *, std::string *>{"ca_file", &broker.caFile},
                               {"cert_file", &broker.certFile},
                               {"key_file", &broker.keyFile}}) {
        std::optional<std::string> path = reader.text(t, "broker", key);
        if (!path) continue;
        if (!broker.tls) reader.fail(reader.at(t, key), std::string("broker.") + key, "only for an mqtts:// broker");
        if (!readableFile(*path)) reader.fail(reader.at(t, key), std::string("broker.") + key, "cannot read " + *path);
        *target = *path;
    }
    if (broker.tls && broker.caFile.empty()) reader.fail(t, "broker.ca_file", "an mqtts:// broker needs ca_file");
    // True when exactly one of the two is given. The error points at the one that was written,
    // since the missing one has no line to name.
    if (broker.certFile.empty() != broker.keyFile.empty())
        reader.fail(reader.at(t, broker.certFile.empty() ? "key_file" : "cert_file"),
                    broker.certFile.empty() ? "broker.key_file" : "broker.cert_file",
                    "a client certificate needs both cert_file and key_file");
    // The defaults given to value_or overwrite the initialisers in BrokerConfig, so a new default
    // has to be set here to take effect.
    broker.keepaliveS = static_cast<int>(reader.integer(t, "broker", "keepalive_s", 5, 3600).value_or(30));
    broker.reconnectMinMs = static_cast<int>(reader.integer(t, "broker", "reconnect_min_ms", 10, 600000).value_or(500));
    broker.reconnectMaxMs =
        static_cast<int>(reader.integer(t, "broker", "reconnect_max_ms", 10, 600000).value_or(30000));
    if (broker.reconnectMaxMs < broker.reconnectMinMs)
        reader.fail(reader.at(t, "reconnect_max_ms"), "broker.reconnect_max_ms", "must not be below reconnect_min_ms");
}

// Needs config.id and the broker's client id, so it runs after both are read. Without a publish
// key the mode stays at the JSON default of GatewayConfig.
void parseSparkplug(const Reader &reader, const toml::table &gateway, const toml::table &root, GatewayConfig &config) {
    if (std::optional<std::string> mode = reader.text(gateway, "gateway", "publish")) {
        if (*mode == "json")
            config.publish = PublishMode::JSON;
        else if (*mode == "sparkplug")
            config.publish = PublishMode::SPARKPLUG;
        else if (*mode == "both")
            config.publish = PublishMode::BOTH;
        else
            reader.fail(reader.at(gateway, "publish"), "gateway.publish", "\"" + *mode + "\": json, sparkplug or both");
    }
    // The section is required as soon as Sparkplug is published. In JSON mode an absent one comes
    // back as the empty table, while one with keys is refused so that its settings are not
    // silently ignored.
    const toml::table &t = reader.table(root, "sparkplug", config.publish != PublishMode::JSON);
    if (config.publish == PublishMode::JSON) {
        if (!t.empty()) reader.fail(t, "sparkplug", "set gateway.publish to \"sparkplug\" or \"both\" to use it");
        return;
    }
    reader.onlyKeys(t, "sparkplug", {"group", "node", "primary_host", "client_id"});
    SparkplugConfig &s = config.sparkplug;
    s.group = reader.requiredText(t, "sparkplug", "group");
    s.node = reader.text(t, "sparkplug", "node").value_or(config.id);
    s.primaryHost = reader.text(t, "sparkplug", "primary_host").value_or("");
    s.clientId = reader.text(t, "sparkplug", "client_id").value_or(config.broker.clientId + "-sparkplug");
    // Only written keys are tested: the default node is the gateway id, which has passed the same
    // rule. Writing primary_host as "" is refused; leaving the key out is how to have none.
    for (auto [key, value] : {std::pair<const char *, const std::string *>{"group", &s.group},
                              {"node", &s.node},
                              {"primary_host", &s.primaryHost}})
        if (t.get(key) && !isTopicLevel(*value))
            reader.fail(reader.at(t, key), std::string("sparkplug.") + key, "\"" + *value + "\": " + TOPIC_LEVEL_RULE);
    if (s.clientId.empty()) reader.fail(reader.at(t, "client_id"), "sparkplug.client_id", "must not be empty");
    // An MQTT broker drops the older connection when a second one arrives with the same client id,
    // so in "both" mode the two would keep cutting each other off. The default adds a suffix and
    // cannot be equal, so the key is present whenever this fails.
    if (s.clientId == config.broker.clientId)
        reader.fail(reader.at(t, "client_id"), "sparkplug.client_id", "must differ from broker.client_id");
}

// Gives items.size() when no item has the name, so callers must compare the result with the size
// before using it as an index. Upper and lower case are distinct.
template <typename Item> std::size_t findNamed(const std::vector<Item> &items, const std::string &name) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].name == name) return i;
    return items.size();
}

// A reference from a tag or unit to a named item; may be left out when
// there is only one.
template <typename Item>
std::size_t reference(const Reader &reader, const toml::table &t, const std::string &section, const char *key,
                      const std::vector<Item> &items, const char *kind) {
    std::optional<std::string> name = reader.text(t, section, key);
    if (!name) {
        // With a single item the reference may be left out and means index 0. A name that is
        // written is still looked up, so a misspelt one fails even then.
        if (items.size() == 1) return 0;
        reader.fail(t, section + "." + key,
                    items.empty() ? std::string("no [[") + kind + "]] is configured"
                                  : std::string("missing: name one of the [[") + kind + "]] tables");
    }
    std::size_t index = findNamed(items, *name);
    if (index == items.size())
        reader.fail(reader.at(t, key), section + "." + key, "no " + std::string(kind) + " is named \"" + *name + "\"");
    return index;
}

// Compares with the items read so far, so the later of two equal names is the one reported. The
// caller must push the item afterwards. Each kind has its own vector, so a line and a unit may
// share a name.
template <typename Item>
std::string uniqueName(const Reader &reader, const toml::table &t, const std::string &section,
                       const std::vector<Item> &items) {
    std::string name = reader.requiredText(t, section, "name");
    if (!isTopicLevel(name))
        reader.fail(reader.at(t, "name"), section + ".name", "\"" + name + "\": " + TOPIC_LEVEL_RULE);
    if (findNamed(items, name) != items.size())
        reader.fail(reader.at(t, "name"), section + ".name", "\"" + name + "\" is used twice");
    return name;
}

// Ties the spelling used in the configuration to the type and the controller words that one value
// takes.
struct TypeEntry {
    const char *name;
    TagType type;
    int words;
};
// The one place where types are listed: parseTag, typeName and wordsOf all search it. A new
// TagType without a row here could not be configured, and the helpers would answer "?" and 1 for
// it.
const TypeEntry TYPES[] = {
    {"bool", TagType::BOOL, 1},   {"int16", TagType::INT16, 1},   {"uint16", TagType::UINT16, 1},
    {"int32", TagType::INT32, 2}, {"uint32", TagType::UINT32, 2}, {"float32", TagType::FLOAT32, 2},
};

// Needs config.units and config.groups filled, since both references are resolved here. The tag is
// appended only after every check has passed.
void parseTag(const Reader &reader, const toml::table &t, GatewayConfig &config) {
    const std::string s = "tag";
    reader.onlyKeys(t, s,
                    {"name", "unit", "group", "address", "type", "word_order", "scale", "offset", "deadband",
                     "writable"});
    TagConfig tag;
    tag.sourceLine = static_cast<int>(t.source().begin.line);
    tag.name = uniqueName(reader, t, s, config.tags);
    // These names would put a tag's values on a topic the gateway uses for itself.
    if (tag.name == "status" || tag.name == "stats")
        reader.fail(reader.at(t, "name"), "tag.name", "\"" + tag.name + "\" is the gateway's own topic");
    tag.unit = reference(reader, t, s, "unit", config.units, "unit");
    tag.group = reference(reader, t, s, "group", config.groups, "group");
    tag.address = reader.requiredText(t, s, "address");
    // The parsed tree is gone once parseConfig returns, so the line is kept for faults found when
    // the address is resolved later.
    tag.addressLine = static_cast<int>(reader.at(t, "address").source().begin.line);

    std::string type = reader.requiredText(t, s, "type");
    bool known = false;
    for (const TypeEntry &entry : TYPES)
        if (type == entry.name) {
            tag.type = entry.type;
            known = true;
        }
    if (!known)
        reader.fail(reader.at(t, "type"), "tag.type",
                    "\"" + type + "\": one of bool, int16, uint16, int32, uint32, float32");

    if (std::optional<std::string> order = reader.text(t, s, "word_order")) {
        if (*order == "low_first")
            tag.wordOrder = WordOrder::LOW_FIRST;
        else if (*order == "high_first")
            tag.wordOrder = WordOrder::HIGH_FIRST;
        else
            reader.fail(reader.at(t, "word_order"), "tag.word_order", "\"" + *order + "\": low_first or high_first");
        // Relies on tag.type having been set above. An int16 takes one word and has no order to
        // choose, so the key is refused; an int32 takes two and passes.
        if (wordsOf(tag.type) != 2)
            reader.fail(reader.at(t, "word_order"), "tag.word_order", "only for the 32-bit types");
    }
    // Tests whether the keys are present, not their values, so even "scale = 1.0" is refused on a
    // bool tag.
    bool scaled = t.get("scale") || t.get("offset") || t.get("deadband");
    if (tag.type == TagType::BOOL && scaled) reader.fail(t, "tag", "a bool tag takes no scale, offset or deadband");
    tag.scale = reader.number(t, s, "scale").value_or(1.0);
    // The default is 1.0, so a zero can only come from a written key and at() has a node to name.
    if (tag.scale == 0.0) reader.fail(reader.at(t, "scale"), "tag.scale", "must not be 0");
    tag.offset = reader.number(t, s, "offset").value_or(0.0);
    tag.deadband = reader.number(t, s, "deadband").value_or(0.0);
    if (tag.deadband < 0) reader.fail(reader.at(t, "deadband"), "tag.deadband", "must not be negative");
    tag.writable = reader.flag(t, s, "writable").value_or(false);
    config.tags.push_back(tag);
}

}  // namespace

// Gives the spelling used in the configuration. The text is a string literal, so the pointer stays
// valid for the whole run.
const char *typeName(TagType type) {
    for (const TypeEntry &entry : TYPES)
        if (entry.type == type) return entry.name;
    return "?";
}

// AddressBook::resolve multiplies this by the value count: "D200:4" as float32 asks for 4 * 2 = 8
// words.
int wordsOf(TagType type) {
    for (const TypeEntry &entry : TYPES)
        if (entry.type == type) return entry.words;
    return 1;
}

// Works on text already in memory; the file name serves for messages and config.file and is not
// opened here. The parsed tree stays in root until the end because the sections are used through
// references and pointers into it.
GatewayConfig parseConfig(const std::string &text, const std::string &file) {
    Reader reader(file);
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error &e) {
        // Turns a syntax error into the same ConfigError as the other faults, with an empty key
        // because none is known at that point.
        reader.fail(e.source(), "", std::string(e.description()));
    }
    // "console" has to be listed although its keys are read by console::settingsFromToml near the
    // end; otherwise the section would be refused as unknown.
    reader.onlyKeys(root, "", {"gateway", "broker", "sparkplug", "line", "unit", "group", "tag", "console"});

    GatewayConfig config;
    config.file = file;
    const toml::table &gateway = reader.table(root, "gateway", true);
    reader.onlyKeys(gateway, "gateway",
                    {"id", "refresh_s", "buffer_size", "store", "store_commit_ms", "shutdown_flush_ms", "stats_s",
                     "publish", "capture", "capture_limit_bytes", "capture_files"});
    config.id = reader.requiredText(gateway, "gateway", "id");
    if (!isTopicLevel(config.id))
        reader.fail(reader.at(gateway, "id"), "gateway.id", "\"" + config.id + "\": " + TOPIC_LEVEL_RULE);
    config.refreshS = static_cast<int>(reader.integer(gateway, "gateway", "refresh_s", 0, 86400).value_or(300));
    config.bufferSize =
        static_cast<std::size_t>(reader.integer(gateway, "gateway", "buffer_size", 1, 10000000).value_or(10000));
    config.store = reader.text(gateway, "gateway", "store").value_or("");
    config.storeCommitMs =
        static_cast<int>(reader.integer(gateway, "gateway", "store_commit_ms", 1, 60000).value_or(200));
    config.shutdownFlushMs =
        static_cast<int>(reader.integer(gateway, "gateway", "shutdown_flush_ms", 0, 600000).value_or(3000));

    config.statsS = static_cast<int>(reader.integer(gateway, "gateway", "stats_s", 1, 86400).value_or(10));
    config.capture = reader.text(gateway, "gateway", "capture").value_or("");
    // An absent key gives 0, which cannot be written because the lower bound is 4096, so 0
    // reliably means unset. The shift starts from a 64-bit 1, as an int of 32 bits cannot hold 1
    // << 40.
    config.captureLimitBytes = static_cast<uint64_t>(
        reader.integer(gateway, "gateway", "capture_limit_bytes", 4096, int64_t{1} << 40).value_or(0));
    // Here 0 is a legal setting, so -1, which is outside the accepted range, marks the absent key.
    config.captureFiles = static_cast<int>(reader.integer(gateway, "gateway", "capture_files", 0, 1000).value_or(-1));

    parseBroker(reader, reader.table(root, "broker", true), config.id, config.broker);
    parseSparkplug(reader, gateway, root, config);

    // Holds the parameter file named by an earlier line. Lines without one are skipped, and a
    // later line must name the same file. The names are compared as text, so "a.par" and "./a.par"
    // count as different.
    std::string parameters;
    for (const toml::table *t : reader.tables(root, "line")) {
        reader.onlyKeys(*t, "line", {"name", "port", "timeout_ms", "parameters"});
        LineConfig line;
        line.sourceLine = static_cast<int>(t->source().begin.line);
        line.name = uniqueName(reader, *t, "line", config.lines);
        // Leaving the key out keeps port empty, which selects the simulator. A written "" is
        // refused so that a blank left by mistake does not start the simulator in place of a real
        // port.
        if (std::optional<std::string> port = reader.text(*t, "line", "port")) {
            std::string why;
            if (port->empty())
                reader.fail(reader.at(*t, "port"), "line.port", "empty; leave the key out for the built-in simulator");
            if (!tool::checkPortName(*port, &why))
                reader.fail(reader.at(*t, "port"), "line.port", "\"" + *port + "\": " + why);
            line.port = *port;
        }
        line.timeoutMs = static_cast<int>(reader.integer(*t, "line", "timeout_ms", 1, 32767).value_or(2000));
        if (std::optional<std::string> parameterFile = reader.text(*t, "line", "parameters")) {
            if (!readableFile(*parameterFile))
                reader.fail(reader.at(*t, "parameters"), "line.parameters", "cannot read " + *parameterFile);
            // The driver reads its keys once per process.
            if (!parameters.empty() && parameters != *parameterFile)
                reader.fail(reader.at(*t, "parameters"), "line.parameters",
                            "the driver takes one parameter file per process (another line names " + parameters +
                                "): run one gateway per parameter file");
            parameters = *parameterFile;
            line.parameters = *parameterFile;
        }
        config.lines.push_back(line);
    }
    // tables() returns an empty list for a missing kind, so the check comes here. It also ensures
    // that units have at least one line to refer to.
    if (config.lines.empty()) reader.fail(root, "line", "no [[line]] is configured");

    for (const toml::table *t : reader.tables(root, "unit")) {
        reader.onlyKeys(*t, "unit", {"name", "line", "address"});
        UnitConfig unit;
        unit.sourceLine = static_cast<int>(t->source().begin.line);
        unit.name = uniqueName(reader, *t, "unit", config.units);
        unit.line = reference(reader, *t, "unit", "line", config.lines, "line");
        // The address is parsed only to check it and the result is dropped. The text itself is
        // stored, and asciiFramingOf parses such text again when the framing is needed.
        unit.address = reader.text(*t, "unit", "address").value_or("-C1");
        tool::UnitAddress parsed;
        std::string why;
        if (!tool::parseUnitAddress(unit.address, &parsed, &why))
            reader.fail(t->get("address") ? reader.at(*t, "address").source() : t->source(), "unit.address",
                        "\"" + unit.address + "\": " + why);
        config.units.push_back(unit);
    }
    if (config.units.empty()) reader.fail(root, "unit", "no [[unit]] is configured");

    for (const toml::table *t : reader.tables(root, "group")) {
        reader.onlyKeys(*t, "group", {"name", "interval_ms"});
        GroupConfig group;
        group.name = uniqueName(reader, *t, "group", config.groups);
        std::optional<int64_t> interval = reader.integer(*t, "group", "interval_ms", 1, 86400000);
        // The interval has no default: the 1000 in GroupConfig does not stand in for a missing
        // key.
        if (!interval) reader.fail(*t, "group.interval_ms", "missing");
        group.intervalMs = static_cast<int>(*interval);
        config.groups.push_back(group);
    }
    if (config.groups.empty()) reader.fail(root, "group", "no [[group]] is configured");

    // Tags come last because each one refers to a unit and a group by index.
    for (const toml::table *t : reader.tables(root, "tag")) parseTag(reader, *t, config);
    if (config.tags.empty()) reader.fail(root, "tag", "no [[tag]] is configured");
    try {
        config.console = console::settingsFromToml(root, file);
    } catch (const console::SettingsError &e) {
        // Rethrown as ConfigError so that callers have a single type to catch for configuration
        // faults.
        throw ConfigError(e.what());
    }
    return config;
}

// Reads the whole file unchanged, in binary mode, and hands it to parseConfig. An empty file is
// not a read error; it fails there with the missing [gateway] section.
GatewayConfig loadConfig(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ConfigError(file + ": cannot read the file");
    std::ostringstream text;
    text << in.rdbuf();
    return parseConfig(text.str(), file);
}

}  // namespace talven::gateway
