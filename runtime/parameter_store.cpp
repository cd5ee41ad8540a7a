// The parameter file the host names, read when it changes. The file is
// read whole (it must be a regular file of at most MAX_FILE_BYTES) and
// parsed once; ParamGetInt, called by the driver with its port table
// locked, then costs one stat of the file. A file changed within the
// last CHANGE_MARGIN may change again without a visible change of its
// time stamps (they are as coarse as the file system's clock): such a file
// is read at every call until it has been left alone that long.
#include "runtime/parameter_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/parameter_text.h"

namespace talven::runtime {
namespace {

constexpr off_t MAX_FILE_BYTES = 1 << 20;
constexpr int64_t CHANGE_MARGIN_NS = 2000000000;  // FAT keeps time stamps to 2 s

// What identifies one version of a file.
struct Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    bool operator==(const Version &other) const {
        return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs &&
               changedNs == other.changedNs;
    }
};

int64_t nanoseconds(const timespec &time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

Version versionOf(const struct stat &status) {
    return Version{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
                   nanoseconds(status.st_ctim)};
}

struct Store {
    std::mutex mutex;
    bool configured = false;  // set by the host; otherwise the environment decides
    std::string path;
    // The file as last parsed.
    std::string parsedPath;
    Version parsedVersion;
    int64_t parsedAtNs = 0;
    bool parsed = false;
    ParameterText text;
    std::string warned;  // the last complaint about the file as a whole, said once
};

Store &store() {
    static Store instance;
    return instance;
}

std::string currentPath(Store &s) {
    if (s.configured) return s.path;
    const char *fromEnvironment = std::getenv("TALVEN_PARAMETER_FILE");
    return fromEnvironment ? fromEnvironment : "";
}

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// Opens the file for reading without waiting (a FIFO with no writer would
// otherwise block the opener) and keeps it only if it is a regular file.
// -1 with `why` set otherwise.
int openRegular(const std::string &path, struct stat *status, std::string *why) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    if (::fstat(descriptor, status) != 0 || !S_ISREG(status->st_mode)) {
        *why = "not a regular file";
        ::close(descriptor);
        return -1;
    }
    if (status->st_size > MAX_FILE_BYTES) {
        *why = "larger than " + std::to_string(MAX_FILE_BYTES) + " bytes";
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Whole file, at most MAX_FILE_BYTES (it may have grown since fstat).
bool readWhole(int descriptor, std::string *bytes, std::string *why) {
    bytes->resize(static_cast<std::size_t>(MAX_FILE_BYTES) + 1);
    std::size_t held = 0;
    while (held < bytes->size()) {
        ssize_t got = ::read(descriptor, &(*bytes)[held], bytes->size() - held);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *why = std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        held += static_cast<std::size_t>(got);
    }
    if (held > static_cast<std::size_t>(MAX_FILE_BYTES)) {
        *why = "larger than " + std::to_string(MAX_FILE_BYTES) + " bytes";
        return false;
    }
    bytes->resize(held);
    return true;
}

// Lines to log once the store's lock is released (a log sink may do anything).
using Messages = std::vector<std::string>;

void warnOnce(Store &s, const std::string &path, const std::string &why, Messages *messages) {
    std::string complaint = path + '\n' + why;
    if (s.warned == complaint) return;
    s.warned = complaint;
    messages->push_back("cannot read parameter file '" + path + "' (" + why + "); using defaults");
}

// Under the store's lock: the parsed text of `path` as it is now, or null
// when it cannot be read (warned once).
const ParameterText *current(Store &s, const std::string &path, Messages *messages) {
    struct stat status {};
    if (s.parsed && s.parsedPath == path && ::stat(path.c_str(), &status) == 0 &&
        versionOf(status) == s.parsedVersion && s.parsedAtNs - s.parsedVersion.modifiedNs > CHANGE_MARGIN_NS &&
        s.parsedAtNs - s.parsedVersion.changedNs > CHANGE_MARGIN_NS)
        return &s.text;

    std::string why;
    int descriptor = openRegular(path, &status, &why);
    std::string bytes;
    bool read = descriptor >= 0 && readWhole(descriptor, &bytes, &why);
    if (descriptor >= 0) ::close(descriptor);
    if (!read) {
        s.parsed = false;
        warnOnce(s, path, why, messages);
        return nullptr;
    }
    bool sameVersion = s.parsed && s.parsedPath == path && versionOf(status) == s.parsedVersion;
    s.text = parseParameterText(bytes.data(), bytes.size());
    s.parsed = true;
    s.parsedPath = path;
    s.parsedVersion = versionOf(status);
    s.parsedAtNs = nowNs();
    s.warned.clear();
    // Said once per version of the file, not at every read of a fresh one.
    if (!sameVersion)
        for (int line : s.text.longLines)
            messages->push_back(path + ':' + std::to_string(line) + ": line longer than " +
                                std::to_string(LONGEST_PARAMETER_LINE) + " bytes skipped");
    return &s.text;
}

}  // namespace

int setParameterFile(const char *path) {
    Store &s = store();
    std::lock_guard<std::mutex> hold(s.mutex);
    s.configured = path != nullptr;
    s.path = path ? path : "";
    s.warned.clear();
    s.parsed = false;
    std::string chosen = currentPath(s);
    if (chosen.empty()) return 0;
    struct stat status {};
    std::string why;
    int descriptor = openRegular(chosen, &status, &why);
    if (descriptor < 0) return -1;
    ::close(descriptor);
    return 0;
}

int32_t paramGetInt(const char *section, const char *key, int32_t defaultValue) {
    if (!section || !key) return defaultValue;
    Store &s = store();
    Messages messages;
    int32_t result = defaultValue;
    {
        std::lock_guard<std::mutex> hold(s.mutex);
        std::string path = currentPath(s);
        if (path.empty()) return defaultValue;
        const ParameterText *text = current(s, path, &messages);
        const ParameterEntry *entry = text ? findParameter(*text, section, key) : nullptr;
        int32_t value;
        if (entry && parseParameterInteger(entry->value, &value)) {
            result = value;
        } else if (entry) {
            messages.push_back(path + ':' + std::to_string(entry->line) + ": [" + section + "] " + key + " = '" +
                               entry->value + "' is not a 32-bit integer; using " + std::to_string(defaultValue));
        }
    }
    for (const std::string &message : messages) logLine("TALVEN runtime: %s", message.c_str());
    return result;
}

}  // namespace talven::runtime
