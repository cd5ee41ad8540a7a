// Format, as hosts' parameter stores have long been kept:
//
//   ; comment            (also # comment)
//   [TALVEN]
//   ConnTimeout = 5000
//
// Section and key names compare without regard to case, as the profile
// files they come from do; the first matching key of the first matching
// section wins. A value is a decimal or 0x-prefixed hexadecimal integer with
// an optional sign that fits 32 bits; anything else, or an empty value,
// falls back to the default with a warning. A missing key is no warning.
#include "runtime/parameter_store.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/log.h"

namespace talven::runtime {
namespace {

struct Store {
    std::mutex mutex;
    bool configured = false;  // set by the host; otherwise the environment decides
    std::string path;
    std::string warnedUnreadable;  // warn once per file that cannot be read
};

Store &store() {
    static Store instance;
    return instance;
}

std::string currentPath() {
    std::lock_guard<std::mutex> hold(store().mutex);
    if (store().configured) return store().path;
    const char *fromEnvironment = std::getenv("TALVEN_PARAMETER_FILE");
    return fromEnvironment ? fromEnvironment : "";
}

char *trim(char *text) {
    while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
    char *end = text + std::strlen(text);
    while (end > text && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    *end = '\0';
    return text;
}

bool sameName(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

bool parseInteger(const char *text, int32_t *value) {
    if (!*text) return false;
    errno = 0;
    char *end = nullptr;
    long long parsed = std::strtoll(text, &end, 0);
    if (errno != 0 || end == text || *trim(end) != '\0') return false;
    // strtoll reads a leading 0 as octal; a parameter file means decimal.
    const char *digits = text + ((*text == '+' || *text == '-') ? 1 : 0);
    if (digits[0] == '0' && digits[1] != '\0' && digits[1] != 'x' && digits[1] != 'X') {
        errno = 0;
        parsed = std::strtoll(text, &end, 10);
        if (errno != 0 || *trim(end) != '\0') return false;
    }
    if (parsed < INT32_MIN || parsed > INT32_MAX) return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

void warnUnreadable(const std::string &path) {
    {
        std::lock_guard<std::mutex> hold(store().mutex);
        if (store().warnedUnreadable == path) return;
        store().warnedUnreadable = path;
    }
    logLine("TALVEN runtime: cannot read parameter file '%s' (%s); using defaults", path.c_str(),
            std::strerror(errno));
}

}  // namespace

int setParameterFile(const char *path) {
    {
        std::lock_guard<std::mutex> hold(store().mutex);
        store().configured = path != nullptr;
        store().path = path ? path : "";
        store().warnedUnreadable.clear();
    }
    std::string chosen = currentPath();
    if (chosen.empty()) return 0;
    std::FILE *file = std::fopen(chosen.c_str(), "r");
    if (!file) return -1;
    std::fclose(file);
    return 0;
}

int32_t paramGetInt(const char *section, const char *key, int32_t defaultValue) {
    if (!section || !key) return defaultValue;
    std::string path = currentPath();
    if (path.empty()) return defaultValue;
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file) {
        warnUnreadable(path);
        return defaultValue;
    }

    int32_t result = defaultValue;
    bool inSection = false;
    char line[1024];
    int lineNumber = 0;
    while (std::fgets(line, sizeof line, file)) {
        ++lineNumber;
        char *text = trim(line);
        if (*text == '\0' || *text == ';' || *text == '#') continue;
        if (*text == '[') {
            char *close = std::strchr(text, ']');
            if (!close) continue;
            *close = '\0';
            inSection = sameName(trim(text + 1), section);
            continue;
        }
        if (!inSection) continue;
        char *equals = std::strchr(text, '=');
        if (!equals) continue;
        *equals = '\0';
        if (!sameName(trim(text), key)) continue;
        char *valueText = trim(equals + 1);
        int32_t value;
        if (parseInteger(valueText, &value)) {
            result = value;
        } else {
            logLine("TALVEN runtime: %s:%d: [%s] %s = '%s' is not a 32-bit integer; using %ld",
                    path.c_str(), lineNumber, section, key, valueText, static_cast<long>(defaultValue));
        }
        break;
    }
    std::fclose(file);
    return result;
}

}  // namespace talven::runtime
