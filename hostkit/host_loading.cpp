// The host kit's host: finding and loading the driver, REQ_INIT, the host's
// log sinks, opening ports and retiring the closes that end later.
#include "hostkit/host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "talven/host_blocks.h"
#include "hostkit/driver_records.h"
#include "hostkit/host_service_proc.h"
#include "runtime/talven_runtime.h"

namespace talven::hostkit {
namespace {

std::atomic<bool> hostAlive{false};

bool fileExists(const std::string &path) { return ::access(path.c_str(), R_OK) == 0; }

std::string executableDirectory() {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    path[length] = '\0';
    char *slash = std::strrchr(path, '/');
    if (!slash) return "";
    *slash = '\0';
    return path;
}

std::vector<std::string> driverCandidates(const std::string &chosen) {
    if (!chosen.empty()) return {chosen};
    std::vector<std::string> candidates;
    if (const char *fromEnvironment = std::getenv("TALVEN_DRIVER"); fromEnvironment && *fromEnvironment)
        return {fromEnvironment};
    std::string here = executableDirectory();
    if (!here.empty()) candidates.push_back(here + "/libtalven.so");
#if defined(TALVEN_BUILD_TREE) && defined(TALVEN_BUILD_DRIVER_DIR)
    // A program of the build tree (a test, the tool) takes the driver built
    // with it, not one installed earlier.
    const std::string tree = TALVEN_BUILD_TREE;
    if (here.compare(0, tree.size(), tree) == 0 && (here.size() == tree.size() || here[tree.size()] == '/'))
        candidates.push_back(std::string(TALVEN_BUILD_DRIVER_DIR) + "/libtalven.so");
#endif
    if (!here.empty()) candidates.push_back(here + "/../lib/libtalven.so");
#ifdef TALVEN_INSTALL_LIBDIR
    candidates.push_back(std::string(TALVEN_INSTALL_LIBDIR) + "/libtalven.so");
#endif
    return candidates;
}
void setError(std::string *error, const std::string &text) {
    if (error) *error = text;
}

}  // namespace

// ---------------------------------------------------------------- Host

std::unique_ptr<Host> Host::open(const Options &options, std::string *error) {
    if (hostAlive.exchange(true)) {
        setError(error, "a host is already open in this process");
        return nullptr;
    }
    std::unique_ptr<Host> host(new Host());

    // The driver looks the runtime up in the global scope when it loads;
    // this library links it, so it is there.
    if (!dlsym(RTLD_DEFAULT, "HostRuntimeProcAddress")) {
        setError(error, "HostRuntimeProcAddress is not in the process's global scope");
        return nullptr;
    }
    if (!options.parameterFile.empty()) talvenRuntimeSetParameterFile(options.parameterFile.c_str());
    host->installSinks(options);

    std::string reasons;
    for (const std::string &candidate : driverCandidates(options.driverPath)) {
        if (!fileExists(candidate)) {
            if (!options.driverPath.empty()) reasons = candidate + ": no such file";
            continue;
        }
        // Never unloaded: event and timer threads may still be on their way
        // out of the driver's procedures when a host goes.
        host->library_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (host->library_) {
            host->driverPath_ = candidate;
            break;
        }
        reasons += std::string(reasons.empty() ? "" : "; ") + dlerror();
    }
    bool chosen = !options.driverPath.empty() || (std::getenv("TALVEN_DRIVER") && *std::getenv("TALVEN_DRIVER"));
    if (!host->library_ && !chosen) {
        // Last, the loader's own search (LD_LIBRARY_PATH, the cache).
        host->library_ = dlopen("libtalven.so", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (host->library_)
            host->driverPath_ = "libtalven.so";
        else
            reasons += std::string(reasons.empty() ? "" : "; ") + dlerror();
    }
    if (!host->library_) {
        setError(error, "cannot load libtalven.so" + (reasons.empty() ? std::string() : ": " + reasons));
        return nullptr;
    }
    host->driver_ = reinterpret_cast<DriverFn>(dlsym(host->library_, "Driver"));
    if (!host->driver_) {
        setError(error, host->driverPath_ + " exports no Driver");
        return nullptr;
    }

    InitBlock init;
    init.serviceProc = &talvenHostServiceProc;
    init.hostValue = options.hostValue;
    DriverRequest initRecord = blankRecord(REQ_INIT, 0);
    initRecord.buffer = &init;
    host->driver_(&initRecord);

    const DriverInfo *info = nullptr;
    DriverRequest infoRecord = blankRecord(REQ_DRIVER_INFO, 0);
    infoRecord.buffer = &info;
    host->driver_(&infoRecord);
    if (!info) {
        // An inert driver leaves every request untouched.
        setError(error, host->driverPath_ + " serves no request (it found no serial support when it loaded)");
        return nullptr;
    }
    host->info_ = info;
    host->originalResponseTimeout_ = info->responseTimeout;
    return host;
}

namespace {

// The default for failed requests the driver has no status row for: a
// line to the host's log, if it has one.
void logDriverError(void *context, const TalvenDriverError *report) {
    auto *log = static_cast<std::pair<TalvenLogSink, void *> *>(context);
    if (!log->first) return;
    char line[160];
    std::snprintf(line, sizeof line,
                  "TALVEN: request failed: command %d, port %d, unit %d, internal error 0x%lx, host status 0x%04x",
                  report->command, report->port, report->unit,
                  static_cast<unsigned long>(static_cast<uint32_t>(report->error)), report->hostStatus);
    log->first(log->second, line);
}

}  // namespace

void Host::installSinks(const HostOptions &options) {
    log_ = {options.log, options.logContext};
    if (options.log) talvenRuntimeSetLogSink(options.log, options.logContext);
    if (options.driverErrors)
        talvenRuntimeSetDriverErrorSink(options.driverErrors, options.driverErrorsContext);
    else
        talvenRuntimeSetDriverErrorSink(&logDriverError, &log_);
    sinksInstalled_ = true;
}

void Host::removeSinks() {
    if (!sinksInstalled_) return;
    talvenRuntimeSetDriverErrorSink(nullptr, nullptr);
    if (log_.first) talvenRuntimeSetLogSink(nullptr, nullptr);
    sinksInstalled_ = false;
}

bool Host::setResponseTimeout(int32_t ms) {
    if (!info_ || ms < 1 || ms > 32767) return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (!ports_.empty() || !retired_.empty()) return false;
    // The driver hands its own record out by address and reads the field
    // afresh at every use; with no port open, none of its threads reads it.
    const_cast<DriverInfo *>(info_)->responseTimeout = static_cast<int16_t>(ms);
    responseTimeoutChanged_ = true;
    return true;
}

Host::~Host() {
    std::vector<Port *> open;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        open.swap(ports_);
    }
    for (Port *port : open) {
        port->close();
        port->host_ = nullptr;
    }
    if (driver_ && info_) {
        DriverRequest shutdown = blankRecord(REQ_SHUTDOWN, 0);
        driver_(&shutdown);
    }
    sweepRetired(true);
    if (responseTimeoutChanged_) const_cast<DriverInfo *>(info_)->responseTimeout = originalResponseTimeout_;
    removeSinks();
    hostAlive.store(false);
}

std::unique_ptr<Port> Host::openPort(const std::string &name, int16_t unitCount, Result *result) {
    sweepRetired(false);
    std::unique_ptr<Port> port(new Port(*this, name, unitCount));
    if (!port->record_ || !port->units_) {
        if (result) *result = kitResult(Result::Kit::REFUSED);
        return nullptr;
    }
    // The block ends in the NUL-terminated name, as long as it is.
    std::vector<uint8_t> blockBytes(sizeof(OpenPortBlock) + name.size() + 1, 0);
    auto *block = reinterpret_cast<OpenPortBlock *>(blockBytes.data());
    block->unitCount = port->unitCount_;
    block->portRecord = port->record_;
    block->unitArray = port->units_;
    block->openParameter = 0;
    std::memcpy(block->portName, name.c_str(), name.size() + 1);

    DriverRequest record = blankRecord(REQ_OPEN_PORT, -1);
    record.buffer = block;
    driver_(&record);
    Result opened = resultOf(record);
    if (result) *result = opened;
    if (!opened.ok()) return nullptr;

    port->number_ = record.port;
    port->open_.store(true);
    std::lock_guard<std::mutex> hold(mutex_);
    ports_.push_back(port.get());
    return port;
}

Result Host::addressText(int32_t device, int32_t address, int16_t elementBits, std::string *text) {
    char answer[REQUEST_DATA_BYTES] = {0};
    DriverRequest record = blankRecord(REQ_ADDRESS_TEXT, 0);
    record.device = device;
    record.address = address;
    record.elementBits = elementBits;
    record.buffer = answer;
    record.bufferSize = sizeof answer;
    driver_(&record);
    if (text) *text = answer;
    return resultOf(record);
}

void Host::retire(CloseRecord *closing) {
    std::lock_guard<std::mutex> hold(mutex_);
    retired_.push_back(closing);
}

void Host::sweepRetired(bool waitForAll) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<CloseRecord *> waiting;
    for (CloseRecord *closing : retired_) {
        // The thread that asked for the close carries it out as soon as it
        // leaves the driver's procedure: never long.
        while (waitForAll && !closing->completed.load(std::memory_order_acquire)) std::this_thread::yield();
        if (closing->completed.load(std::memory_order_acquire))
            delete closing;
        else
            waiting.push_back(closing);
    }
    retired_.swap(waiting);
}

void Host::dropPort(Port *port) {
    std::lock_guard<std::mutex> hold(mutex_);
    ports_.erase(std::remove(ports_.begin(), ports_.end(), port), ports_.end());
}

}  // namespace talven::hostkit
