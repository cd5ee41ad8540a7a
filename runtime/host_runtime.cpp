// The runtime's operations by ordinal, the port handles, and the settings
// an embedding host changes through talven_runtime.h.
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "runtime/event_groups.h"
#include "runtime/log.h"
#include "runtime/parameter_store.h"
#include "runtime/port_channel.h"
#include "runtime/port_name.h"
#include "runtime/request_queue.h"
#include "runtime/settings.h"
#include "runtime/talven_runtime.h"

namespace talven::runtime {

Settings &settings() {
    static Settings instance;
    return instance;
}

namespace {

// Handles are 1 to MAX_HANDLES - 1; a closed handle is reused only after
// every other one, so that a stale handle finds no port rather than another.
constexpr int MAX_HANDLES = 256;

// What PortOpen leaves after the handle in the block's runtime bytes: a tag
// and the kind, so that a dump of a port record shows whose block it is.
constexpr char BLOCK_TAG[4] = {'T', 'R', 'T', '1'};

// The channels by handle, for the way in: zero-initialised static storage,
// so that a lookup checks no guard of a function-local static. Written only
// by the port table, under its lock.
std::array<std::atomic<PortChannel *>, MAX_HANDLES> channelsByHandle;

class PortTable {
public:
    int16_t add(std::shared_ptr<PortChannel> channel) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (int step = 1; step < MAX_HANDLES; ++step) {
            int handle = (lastHandle_ + step) % MAX_HANDLES;
            if (handle == 0 || owners_[handle]) continue;
            channelsByHandle[handle].store(channel.get());
            owners_[handle] = std::move(channel);
            lastHandle_ = handle;
            return static_cast<int16_t>(handle);
        }
        return -1;
    }

    // The driver calls a port's operations only between its open and the
    // removal of its data event, so a plain pointer is enough on the way in.
    static PortChannel *find(int16_t handle) {
        if (handle <= 0 || handle >= MAX_HANDLES) return nullptr;
        return channelsByHandle[static_cast<std::size_t>(handle)].load(std::memory_order_acquire);
    }

    std::shared_ptr<PortChannel> findDriverPort(int16_t portNumber) {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const std::shared_ptr<PortChannel> &channel : owners_)
            if (channel && channel->servesDriverPort(portNumber)) return channel;
        return nullptr;
    }

    std::shared_ptr<PortChannel> remove(int16_t handle) {
        if (handle <= 0 || handle >= MAX_HANDLES) return nullptr;
        std::lock_guard<std::mutex> hold(mutex_);
        channelsByHandle[static_cast<std::size_t>(handle)].store(nullptr);
        return std::move(owners_[handle]);
    }

    void clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        for (int handle = 0; handle < MAX_HANDLES; ++handle) {
            channelsByHandle[static_cast<std::size_t>(handle)].store(nullptr);
            owners_[handle].reset();
        }
    }

private:
    std::mutex mutex_;
    std::array<std::shared_ptr<PortChannel>, MAX_HANDLES> owners_;
    int lastHandle_ = 0;
};

// Torn down at exit in this order: the event threads (and their groups'
// io_context threads) end, then the ports go, then the groups with their
// loops, inboxes and io_contexts and whatever work they still hold.
struct Runtime {
    EventGroups groups;
    PortTable ports;
    ~Runtime() {
        groups.stopAll();
        ports.clear();
    }
};

Runtime &runtime() {
    static Runtime instance;
    return instance;
}

int16_t portOpenOf(const char *portName, HostPortBlock *block) {
    if (!block) return RT_ERROR_BAD_PORT_NAME;
    PortName name;
    if (!parsePortName(portName, &name)) return RT_ERROR_BAD_PORT_NAME;
    Runtime &rt = runtime();
    EventGroup &group = rt.groups.acquire();
    std::shared_ptr<PortChannel> channel =
        name.kind == PortName::TCP ? makeTcpChannel(name, portName, group) : makeSerialChannel(name, portName, group);
    int16_t result = channel->open();
    int16_t handle = result == 0 ? rt.ports.add(channel) : -1;
    if (result == 0 && handle < 0) result = RT_ERROR_TOO_MANY_PORTS;
    if (result != 0) {
        channel->close();
        rt.groups.release(group);
        return result;
    }
    std::memset(block, 0, sizeof *block);
    block->portHandle = handle;
    std::memcpy(block->runtimeData, BLOCK_TAG, sizeof BLOCK_TAG);
    block->runtimeData[sizeof BLOCK_TAG] = static_cast<uint8_t>(name.kind == PortName::TCP ? 'T' : 'S');
    return 0;
}

}  // namespace

std::shared_ptr<PortChannel> channelOfDriverPort(int16_t portNumber) {
    return runtime().ports.findDriverPort(portNumber);
}

// The operations, with the prototypes of host/host_runtime.h, reached only
// through ORDINALS. None throws: asio is used with error codes throughout,
// and the one place that may allocate beyond that (opening a port) catches.
namespace {
namespace ops {

void ReportDriverError(DriverRequest *request) { reportDriverError(request); }
void QueueAppend(RequestQueue *queue, DriverRequest *request) { queueAppend(queue, request); }
DriverRequest *QueueTakeFirst(RequestQueue *queue) { return queueTakeFirst(queue); }
int16_t QueueRemove(RequestQueue *queue, DriverRequest *request) { return queueRemove(queue, request); }
int16_t QueueCount(RequestQueue *queue) { return queueCount(queue); }
DriverRequest *QueueFirst(RequestQueue *queue) { return queueFirst(queue); }
DriverRequest *QueueNext(DriverRequest *request) { return queueNext(request); }

// Nothing has to be loaded for the serial lines this runtime drives; the
// count lets a host see that the driver took and gave back its support.
int16_t SerialSupportLoad(int32_t, int32_t, int32_t, int32_t, int32_t) {
    settings().serialSupportCount.fetch_add(1);
    return 1;
}

void SerialSupportRelease(void) { settings().serialSupportCount.fetch_sub(1); }

int16_t PortOpen(const char *portName, HostPortBlock *block, int16_t *openParameter) {
    (void)openParameter;  // passed through by the driver; this runtime needs none
    try {
        return portOpenOf(portName, block);
    } catch (...) {
        return RT_ERROR_OPEN_FAILED;
    }
}

int16_t PortSetEventProc(int16_t portHandle, PortEventProc proc, int16_t portNumber, int16_t eventKind) {
    Runtime &rt = runtime();
    PortChannel *channel = PortTable::find(portHandle);
    if (!channel) {
        // Removing a registration from a port that is gone leaves nothing
        // registered, which is what the caller wants.
        return proc ? static_cast<int16_t>(RT_ERROR_BAD_HANDLE) : static_cast<int16_t>(0);
    }
    int16_t result = channel->setEventProc(proc, portNumber, eventKind);
    // The driver removes the data event last thing at close, and when an
    // open fails after PortOpen succeeded: either way the port is done.
    // (The driver never closes a handle itself.)
    if (result == 0 && !proc && eventKind == PORT_EVENT_DATA) {
        std::shared_ptr<PortChannel> owner = rt.ports.remove(portHandle);
        if (owner) {
            owner->close();
            rt.groups.release(owner->group());
        }
    }
    return result;
}

int16_t PortCheck(int16_t portHandle) {
    PortChannel *channel = PortTable::find(portHandle);
    return channel ? channel->check() : static_cast<int16_t>(RT_ERROR_BAD_HANDLE);
}

int16_t PortRead(int16_t portHandle, uint8_t *destination, int16_t *count) {
    PortChannel *channel = PortTable::find(portHandle);
    if (!channel) {
        if (count) *count = 0;
        return RT_ERROR_BAD_HANDLE;
    }
    return channel->read(destination, count);
}

int16_t PortWrite(int16_t portHandle, const uint8_t *source, int16_t count) {
    PortChannel *channel = PortTable::find(portHandle);
    return channel ? channel->write(source, count) : static_cast<int16_t>(0);
}

void PortBoardParam(int16_t portHandle, const char *key, char destination[256]) {
    PortChannel *channel = PortTable::find(portHandle);
    if (channel)
        channel->boardParam(key, destination);
    else if (destination)
        destination[0] = '\0';
}

int16_t PortInitChannel(HostPortBlock *block, DriverRequest *request) {
    (void)request;  // its buffer carries nothing this runtime needs
    if (!block) return RT_ERROR_BAD_HANDLE;
    PortChannel *channel = PortTable::find(block->portHandle);
    return channel ? channel->initChannel() : static_cast<int16_t>(RT_ERROR_BAD_HANDLE);
}

int32_t ParamGetInt(const char *section, const char *key, int32_t defaultValue) {
    return paramGetInt(section, key, defaultValue);
}

// Checked against the prototypes the driver calls through.
#define TALVEN_RUNTIME_CHECKED(constant, ordinal, name, member, result, parameters, arguments)                         \
    static_assert(std::is_same_v<decltype(&name), name##Fn>, #name " has the prototype of its ordinal");
TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_CHECKED)
#undef TALVEN_RUNTIME_CHECKED

}  // namespace ops
}  // namespace

namespace {

template <typename Function> void *address(Function function) { return reinterpret_cast<void *>(function); }

struct OrdinalEntry {
    int32_t ordinal;
    void *operation;
};

const OrdinalEntry ORDINALS[] = {
#define TALVEN_RUNTIME_EXPORTED(constant, ordinal, name, member, result, parameters, arguments)                        \
    {constant, address(&ops::name)},
    TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_EXPORTED)
#undef TALVEN_RUNTIME_EXPORTED
};

}  // namespace
}  // namespace talven::runtime

using namespace talven::runtime;

extern "C" {

TALVEN_RUNTIME_API void *HostRuntimeProcAddress(int32_t ordinal) {
    for (const OrdinalEntry &entry : ORDINALS)
        if (entry.ordinal == ordinal) return entry.operation;
    return nullptr;
}

TALVEN_RUNTIME_API void talvenRuntimeSetLogSink(TalvenLogSink sink, void *context) { setLogSink(sink, context); }

TALVEN_RUNTIME_API void talvenRuntimeSetDriverErrorSink(TalvenDriverErrorSink sink, void *context) {
    setDriverErrorSink(sink, context);
}

TALVEN_RUNTIME_API int talvenRuntimeSetParameterFile(const char *path) { return setParameterFile(path); }

TALVEN_RUNTIME_API void talvenRuntimeSetEventThreads(int count) {
    settings().eventThreads.store(count < 0 ? 0 : count);
}

TALVEN_RUNTIME_API void talvenRuntimeSetReconnectDelays(int32_t firstMs, int32_t longestMs) {
    settings().reconnectFirstMs.store(firstMs > 0 ? firstMs : 100);
    settings().reconnectLongestMs.store(longestMs > 0 ? longestMs : 5000);
}

TALVEN_RUNTIME_API void talvenRuntimeSetConnectTimeout(int32_t ms) {
    settings().connectTimeoutMs.store(ms > 0 ? ms : 3000);
}

TALVEN_RUNTIME_API int talvenRuntimeSerialSupportCount(void) { return settings().serialSupportCount.load(); }

}  // extern "C"
