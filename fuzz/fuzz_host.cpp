/*
 * Plays the host for a driver under fuzzing: it builds request records, passes them to Driver and
 * aborts as soon as an answer breaks a rule. The constructor saves the driver's settings, loads it
 * and sends the first request; ports are then opened, requests submitted, and events or timers
 * raised by hand. The driver answers through countCompletion, which finds the HostRequest around
 * the record and counts there. Requests and ports stay in the host's deques until the destructor,
 * so references handed out remain valid as more are added.
 */
#include "fuzz_host.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "framework/driver_info.h"
#include "framework/driver_level.h"
#include "framework/error_codes.h"
#include "host/host_services.h"
#include "platform/platform.h"

namespace talven_fuzz {

namespace {

HostRequest &holderOf(DriverRequest *request) { return *reinterpret_cast<HostRequest *>(request); }

// CompleteRequest hands the record back with `busy` already cleared; a
// second call, or one after the host took the request back, is the fault
// the receive path must never commit.
int countCompletion(DriverRequest *request) {
    HostRequest &holder = holderOf(request);
    if (holder.withdrawn) fail("%s completed after it was withdrawn", holder.name);
    // Counted before the comparison, so a second completion already fails, reporting 2.
    if (++holder.completions > 1) fail("%s completed %d times", holder.name, holder.completions);
    if (request->busy != 0) fail("%s completed with busy still set", holder.name);
    return 0;
}

void ignoreMessage(const char *, const char *) {}

}  // namespace

// abort runs no destructors, so the driver and the host's records stay as they were when the rule
// broke.
void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("fuzz invariant broken: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    abort();
}

// With `stored` at 10, bytes 10 to 255 must match the snapshot; with all 256 stored the loop
// checks nothing and only the trailer is left. A negative count converted to size_t becomes huge
// and fails the first test.
void HostRequest::checkBuffer(size_t stored) const {
    if (stored > REQUEST_DATA_BYTES) fail("%s: %zu bytes stored, beyond the data area", name, stored);
    for (size_t i = stored; i < REQUEST_DATA_BYTES; ++i) {
        if (buffer[i] != initial[i]) {
            fail("%s: byte %zu of the buffer changed (0x%02X -> 0x%02X); the read stores %zu bytes", name, i,
                 initial[i], buffer[i], stored);
        }
    }
    int16_t trailer;
    memcpy(&trailer, buffer + REQUEST_DATA_BYTES, sizeof trailer);
    const bool untouched = memcmp(buffer + REQUEST_DATA_BYTES, initial + REQUEST_DATA_BYTES, 2) == 0;
    if (queued ? trailer != FUZZ_TRAILER : !untouched) {
        // Going through uint16_t stops sign extension: a trailer of -1 prints as 0xFFFF, not
        // 0xFFFFFFFF.
        fail("%s: bytes 256-257 hold 0x%04X", name, static_cast<unsigned>(static_cast<uint16_t>(trailer)));
    }
}

// The old settings are read in the initialiser list, before the body resets or overwrites them.
FuzzHost::FuzzHost(bool pollReceive, int16_t sendDelay)
    : poll_(pollReceive), savedSendDelay_(talven::driverInfo.sendDelay),
      savedPollReceive_(talven::driverInfo.pollReceive), savedTrailer_(talven::driverInfo.requestTrailer) {
    runtime().reset();
    timers().reset();
    talven::setMessageBoxHook(ignoreMessage);
    talven::resetDriverState();
    talven::driverInfo.sendDelay = sendDelay;
    talven::driverInfo.pollReceive = pollReceive ? 1 : 0;
    talven::driverInfo.requestTrailer = FUZZ_TRAILER;
    if (!talven::loadDriver(&talven_test::FakeRuntime::procAddress)) fail("the driver does not load");
    InitBlock init{&talven_test::FakeHost::service, 0};
    HostRequest &request = newRequest(REQ_INIT, 0, 0);
    request.request.buffer = &init;
    Driver(&request.request);
    // `init` dies with this constructor, so the record must not keep its address.
    request.request.buffer = request.buffer;
}

// Ports close first, while the driver is loaded and their records still exist. Each close adds a
// request, so the request buffers are freed last.
FuzzHost::~FuzzHost() {
    for (HostPort &port : ports_) {
        if (port.number >= 0) closePort(port);
    }
    talven::resetDriverState();
    talven::setMessageBoxHook(nullptr);
    talven::driverInfo.sendDelay = savedSendDelay_;
    talven::driverInfo.pollReceive = savedPollReceive_;
    talven::driverInfo.requestTrailer = savedTrailer_;
    for (HostPort &port : ports_) {
        free(port.record);
        free(port.units);
    }
    for (HostRequest &request : requests_) free(request.buffer);
}

HostPort &FuzzHost::openPort(const std::string &name, int16_t unitCount, const char *boardType) {
    ports_.emplace_back();
    HostPort &port = ports_.back();
    port.record = static_cast<PortRecord *>(calloc(1, sizeof(PortRecord)));
    port.unitCount = unitCount;
    if (unitCount > 0) {
        port.units = static_cast<UnitEntry *>(calloc(static_cast<size_t>(unitCount), sizeof(UnitEntry)));
    }
    runtime().boardTypes[name] = boardType;
    // The block ends at the name's terminator: a four-letter name takes five bytes from portName
    // on.
    port.block.assign(offsetof(OpenPortBlock, portName) + name.size() + 1, 0);
    OpenPortBlock *block = reinterpret_cast<OpenPortBlock *>(port.block.data());
    block->unitCount = unitCount;
    block->portRecord = port.record;
    block->unitArray = port.units;
    memcpy(port.block.data() + offsetof(OpenPortBlock, portName), name.c_str(), name.size() + 1);
    HostRequest &request = newRequest(REQ_OPEN_PORT, -1, 0);
    request.request.buffer = port.block.data();
    Driver(&request.request);
    request.request.buffer = request.buffer;
    // The open must complete before Driver returns, as the port number is read from the record
    // next.
    if (request.request.error != 0 || request.completions != 1) fail("port %s does not open", name.c_str());
    port.number = request.request.port;
    port.handle = runtime().handleOf(name);
    return port;
}

void FuzzHost::closePort(HostPort &port) {
    HostRequest &request = newRequest(REQ_CLOSE_PORT, port.number, 0);
    request.name = "REQ_CLOSE_PORT";
    Driver(&request.request);
    if (request.completions != 1 || request.request.error != 0) fail("port %d does not close", port.number);
    // Marks the port closed so that the destructor skips it; its record and units stay allocated
    // until then.
    port.number = -1;
}

HostRequest &FuzzHost::newRequest(int8_t command, int16_t port, uint8_t pattern, const uint8_t *data, size_t dataSize) {
    requests_.emplace_back();
    HostRequest &holder = requests_.back();
    memset(&holder.request, 0, sizeof holder.request);
    holder.buffer = static_cast<uint8_t *>(malloc(REQUEST_BUFFER_BYTES));
    for (size_t i = 0; i < REQUEST_BUFFER_BYTES; ++i) {
        // Wraps at 256: pattern 5 gives 5 at byte 0, 42 at byte 1 and 8 at byte 7. As 37 is odd,
        // 256 bytes in a row all differ, so shifted data shows.
        holder.buffer[i] = static_cast<uint8_t>(pattern + 37 * i);
    }
    // Capped at the data area, so the trailer bytes keep their pattern however long `data` is.
    if (data != nullptr) memcpy(holder.buffer, data, dataSize < REQUEST_DATA_BYTES ? dataSize : REQUEST_DATA_BYTES);
    memcpy(holder.initial, holder.buffer, REQUEST_BUFFER_BYTES);
    holder.request.command = command;
    holder.request.port = port;
    holder.request.buffer = holder.buffer;
    holder.request.bufferSize = REQUEST_BUFFER_BYTES;
    holder.request.completion = countCompletion;
    return holder;
}

int FuzzHost::submit(HostRequest &request) {
    // Taken again because the caller may have edited the buffer since newRequest; checkBuffer
    // compares with this copy.
    memcpy(request.initial, request.buffer, REQUEST_BUFFER_BYTES);
    return Driver(&request.request);
}

void FuzzHost::signal(HostPort &port) {
    if (!poll_) {
        runtime().raiseEvent(port.handle, PORT_EVENT_DATA);
        return;
    }
    HostRequest &poll = newRequest(REQ_PORT_EVENT, port.number, 0);
    poll.name = "REQ_PORT_EVENT";
    Driver(&poll.request);
    if (poll.completions != 0) fail("REQ_PORT_EVENT was completed");
    if (poll.request.busy != 0) fail("REQ_PORT_EVENT left busy");
}

bool FuzzHost::fireResponseTimer(const HostPort &port) { return timers().fire(port.record->responseTimer); }

bool FuzzHost::fireSendTimer(const HostPort &port) { return timers().fire(port.record->sendTimer); }

bool FuzzHost::fireConnectionTimer(const HostPort &port) {
    // Any other port returns false here without asking the timer host.
    return port.record->isTcpIp == 1 && timers().fire(port.record->connectionTimer);
}

int traceEveryByte(const char *, const uint8_t *bytes, int16_t lengthWord) {
    // The ASCII framing marks its lengths with bit 14.
    const int length = lengthWord & ~0x4000;
    if (length < 0 || length > PORT_BUFFER_BYTES) fail("the trace shows %d bytes", length);
    // volatile keeps the compiler from dropping the loop, so every shown byte is really read.
    volatile uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return 0;
}

}  // namespace talven_fuzz
