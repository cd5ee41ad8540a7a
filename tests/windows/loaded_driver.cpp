/*
 * Loads the driver DLL afresh for each test, builds the request records a host would pass, and
 * sends them through the one exported entry point. SetUp prepares the fakes, load() fetches the
 * entry and sends REQ_INIT, and the helpers for ports, units, reads and writes each fill a new
 * request and hand it to call(). Completions may arrive on another thread; they are counted in the
 * request's holder, and waitForCompletions sleeps until the count is reached. Requests and ports
 * stay in the fixture until the test ends, so the driver's pointers to them remain valid.
 */
#include "tests/windows/loaded_driver.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>

#include "host/host_services.h"
#include "protocol/unit_address.h"
#include "tests/windows/test_runtime.h"

namespace talven_windows_test {

namespace {

std::mutex completionMutex;
std::condition_variable completionSignal;

// Valid just for records embedded in a HostRequest, since the cast relies on the record being its
// first member.
HostRequest &holderOf(DriverRequest *request) { return *reinterpret_cast<HostRequest *>(request); }

int countCompletion(DriverRequest *request) {
    {
        // The counter is atomic, yet it is raised under the mutex: otherwise a completion could
        // fall between a waiter's check and its sleep, and its notification would be lost.
        std::lock_guard<std::mutex> hold(completionMutex);
        ++holderOf(request).completions;
    }
    completionSignal.notify_all();
    return 0;
}

}  // namespace

// Counts in 16-bit words, so the index must stay below 256 for the 512-byte buffer. memcpy avoids
// reading bytes through a uint16_t pointer.
uint16_t HostRequest::word(size_t index) const {
    uint16_t value;
    memcpy(&value, buffer.data() + 2 * index, sizeof value);
    return value;
}

void HostRequest::setWord(size_t index, uint16_t value) { memcpy(buffer.data() + 2 * index, &value, sizeof value); }

bool waitForCompletions(const HostRequest &request, int count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(completionMutex);
    // The condition is tested before sleeping, so completions that came before the wait count too.
    // On time-out the result is false.
    return completionSignal.wait_for(hold, limit, [&] { return request.completions.load() >= count; });
}

void LoadedDriverTest::SetUp() {
    runtime().reset();
    host().reset();
    // Has to precede load(): the DLL calls the runtime while it is being loaded, and the
    // forwarders abort if nothing is installed.
    TestRuntimeInstall(&FakeRuntime::procAddress);
    // Read by the DLL when it loads: no message box may wait for a click.
    ASSERT_TRUE(SetEnvironmentVariableA("TALVEN_MESSAGE_BOXES", "stderr"));
    ASSERT_EQ(GetModuleHandleA("TALVEN.dll"), nullptr) << "every test starts with the library not loaded";
}

void LoadedDriverTest::TearDown() {
    // The library goes first, so that the port records it was given are freed after it has been
    // unloaded.
    unload();
    for (HostPort &port : ports_) free(port.record);
}

bool LoadedDriverTest::load() {
    loadMessages_ = messagesDuring([this] {
        module_ = LoadLibraryA("TALVEN.dll");
        // Read at once, before ending the capture can overwrite the thread's last error.
        loadError_ = module_ == nullptr ? GetLastError() : 0;
    });
    if (module_ == nullptr) return false;
    FARPROC entry = GetProcAddress(module_, "Driver");
    // Copies the bits of the generic FARPROC into the typed pointer without a function pointer
    // cast.
    memcpy(&driver_, &entry, sizeof driver_);
    // module_ stays set here, so TearDown still frees the library.
    if (driver_ == nullptr) return false;
    InitBlock init{&FakeHost::service, 0};
    HostRequest &request = newRequest(REQ_INIT);
    request.request.buffer = &init;
    call(request);
    // Clears the fake host again, so a test does not start with what REQ_INIT left there.
    host().reset();
    return true;
}

void LoadedDriverTest::unload() {
    // Makes a second call harmless: a test may unload by itself and TearDown calls this again.
    if (module_ == nullptr) return;
    FreeLibrary(module_);
    module_ = nullptr;
    driver_ = nullptr;
    EXPECT_EQ(GetModuleHandleA("TALVEN.dll"), nullptr) << "the last reference is gone, so the next load starts afresh";
}

int LoadedDriverTest::call(HostRequest &request) { return driver_(&request.request); }

std::string LoadedDriverTest::messagesDuring(const std::function<void()> &action) {
    // GoogleTest allows one stderr capture at a time, so the action must not call load() or
    // messagesDuring itself.
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

HostRequest &LoadedDriverTest::newRequest(int8_t command, int16_t port) {
    // A deque does not move its elements when it grows at the end, so references to earlier
    // requests, and the driver's pointers to them, stay good.
    requests_.emplace_back();
    HostRequest &holder = requests_.back();
    memset(&holder.request, 0, sizeof holder.request);
    holder.request.command = command;
    holder.request.port = port;
    holder.request.buffer = holder.buffer.data();
    holder.request.completion = countCompletion;
    return holder;
}

HostPort &LoadedDriverTest::openPort(const std::string &name, int16_t unitCount) {
    ports_.emplace_back();
    HostPort &port = ports_.back();
    port.record = static_cast<PortRecord *>(calloc(1, sizeof(PortRecord)));
    port.units.assign(static_cast<size_t>(unitCount), UnitEntry{});
    // The name is stored inside the block from portName on, with its terminating zero: "COM9"
    // needs the offset of portName plus 5 bytes.
    port.block.assign(offsetof(OpenPortBlock, portName) + name.size() + 1, 0);
    OpenPortBlock *block = reinterpret_cast<OpenPortBlock *>(port.block.data());
    block->unitCount = unitCount;
    block->portRecord = port.record;
    block->unitArray = port.units.data();
    memcpy(port.block.data() + offsetof(OpenPortBlock, portName), name.c_str(), name.size() + 1);
    // The port number is not known yet; the driver writes it into the request, and it is taken
    // from there after the call.
    HostRequest &request = newRequest(REQ_OPEN_PORT, -1);
    request.request.buffer = port.block.data();
    call(request);
    port.number = request.request.port;
    // After a failed open the handle keeps its initial -1.
    if (request.request.error == 0) port.handle = runtime().handleOf(name);
    return port;
}

HostRequest &LoadedDriverTest::openUnit(HostPort &port, const char *addressText) {
    HostRequest &request = newRequest(REQ_OPEN_UNIT, port.number);
    UnitBlock *block = reinterpret_cast<UnitBlock *>(request.buffer.data());
    // The pointer itself goes into the block, so the text must stay valid at least through the
    // call.
    block->addressText = addressText;
    call(request);
    return request;
}

// Returns when the driver call does, without waiting; a test that needs the outcome uses
// waitForCompletions on the returned request.
HostRequest &LoadedDriverTest::read(HostPort &port, int16_t unit, int32_t address, int16_t count) {
    HostRequest &request = newRequest(REQ_READ, port.number);
    request.request.unit = unit;
    request.request.device = 32;  // "D"
    request.request.address = address;
    request.request.count = count;
    request.request.dataType = DATA_WORDS;
    request.request.elementBits = 16;
    call(request);
    return request;
}

HostRequest &LoadedDriverTest::write(HostPort &port, int16_t unit, int32_t address,
                                     const std::vector<uint16_t> &words) {
    HostRequest &request = newRequest(REQ_WRITE, port.number);
    request.request.unit = unit;
    request.request.device = 32;
    request.request.address = address;
    request.request.count = static_cast<int16_t>(words.size());
    request.request.dataType = DATA_WORDS;
    request.request.elementBits = 16;
    // The words must be in the buffer before the call, and at most 256 fit.
    for (size_t i = 0; i < words.size(); ++i) request.setWord(i, words[i]);
    call(request);
    return request;
}

int16_t LoadedDriverTest::armedResponseTimer(const HostPort &port) {
    // Timers are examined under the host's mutex, since other threads may change them meanwhile.
    // The index in the list serves as the timer id, and the lowest match wins.
    std::lock_guard<std::mutex> hold(host().mutex);
    for (size_t id = 0; id < host().timers.size(); ++id) {
        const talven_test::FakeTimer &timer = host().timers[id];
        if (timer.port == port.number && timer.armed && !timer.deleted && timer.period == 5000) {
            return static_cast<int16_t>(id);
        }
    }
    return -1;
}

}  // namespace talven_windows_test
