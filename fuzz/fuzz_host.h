// The host side of one fuzz input: a freshly loaded driver on the fake
// runtime and the hand-fired timer host of the driver's tests, ports whose
// records and unit arrays sit in allocations of exactly their size, and
// requests whose buffers are separate 258-byte blocks filled with a known
// pattern, so that a write beyond the data the driver may store, or beyond
// the block, is seen.
//
// Nothing here is thread-safe: a fuzz input runs on one thread.
#ifndef TALVEN_FUZZ_FUZZ_HOST_H
#define TALVEN_FUZZ_FUZZ_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <vector>

#include "fixture/fake_host.h"
#include "fixture/fake_runtime.h"
#include "framework/driver_request.h"
#include "port/port_record.h"

namespace talven_fuzz {

// Prints the broken invariant and aborts, which the fuzzer reports as a crash.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Stored by the driver into bytes 256-257 of every queued buffer; not 0,
// so that a missing trailer shows.
const int16_t FUZZ_TRAILER = 0x5AC3;

// A request record owned by the host, with its completions counted.
struct HostRequest {
    DriverRequest request;                  // first: the completion finds its holder from it
    uint8_t *buffer = nullptr;              // REQUEST_BUFFER_BYTES, its own allocation
    uint8_t initial[REQUEST_BUFFER_BYTES];  // the buffer as submitted
    int completions = 0;
    bool withdrawn = false;  // taken back by REQ_CANCEL, REQ_FLUSH or REQ_CLOSE_UNIT, never to complete
    bool queued = true;      // goes through the send queue, which stores the trailer
    const char *name = "";

    // Whether the driver is done with it: completed or withdrawn.
    bool settled() const { return completions == 1 || withdrawn; }
    // Fails unless bytes from `stored` to 255 are as submitted and bytes
    // 256-257 hold the trailer (or are as submitted, for a request that
    // does not go through the send queue).
    void checkBuffer(size_t stored) const;
};

struct HostPort {
    PortRecord *record = nullptr;
    UnitEntry *units = nullptr;  // exactly unitCount entries
    int16_t unitCount = 0;
    std::vector<uint8_t> block;  // the OpenPortBlock with its name
    int16_t number = -1;
    int16_t handle = -1;
};

class FuzzHost {
public:
    // Resets the fake runtime and timer host, loads and initialises the
    // driver. `pollReceive` and `sendDelay` are written to the driver's
    // information for the life of this host.
    FuzzHost(bool pollReceive = false, int16_t sendDelay = 0);
    // Closes every port still open and puts the driver back to its
    // unloaded state.
    ~FuzzHost();
    FuzzHost(const FuzzHost &) = delete;
    FuzzHost &operator=(const FuzzHost &) = delete;

    talven_test::FakeRuntime &runtime() { return talven_test::FakeRuntime::instance(); }
    talven_test::FakeHost &timers() { return talven_test::FakeHost::instance(); }

    HostPort &openPort(const std::string &name, int16_t unitCount, const char *boardType = "SERIAL");
    void closePort(HostPort &port);

    // A zeroed request with a fresh buffer whose bytes follow `pattern`
    // (the byte at i is pattern + 37 * i), or hold `data` first.
    HostRequest &newRequest(int8_t command, int16_t port, uint8_t pattern, const uint8_t *data = nullptr,
                            size_t dataSize = 0);
    // Records the buffer as submitted, then calls Driver.
    int submit(HostRequest &request);

    // The port's data arriving: the data event, or REQ_PORT_EVENT from a
    // host that polls. The port-event request must never be completed.
    void signal(HostPort &port);

    bool fireResponseTimer(const HostPort &port);
    bool fireSendTimer(const HostPort &port);
    bool fireConnectionTimer(const HostPort &port);

    std::deque<HostRequest> &requests() { return requests_; }

private:
    bool poll_;
    int16_t savedSendDelay_;
    int32_t savedPollReceive_;
    int16_t savedTrailer_;
    std::deque<HostRequest> requests_;
    std::deque<HostPort> ports_;
};

// A trace callback that reads every byte it is shown; the shown length
// must fit the port's buffers.
int traceEveryByte(const char *label, const uint8_t *bytes, int16_t lengthWord);

}  // namespace talven_fuzz

#endif
