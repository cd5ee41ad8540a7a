// The host kit's host: loads libtalven.so, hands it the host services, owns
// every record the driver works on (port records, unit arrays, requests and
// their buffers) and offers synchronous and asynchronous reads and writes.
// Everything goes through the driver's one entry point, Driver.
//
//   std::string why;
//   auto host = talven::hostkit::Host::open({}, &why);
//   auto port = host->openPort("tcp:127.0.0.1:5000", 4);
//   port->initChannel();                 // TCP: waits for the connection
//   int16_t unit;
//   port->openUnit("-C1 -F1", &unit);    // binds the unit and probes it
//   uint16_t words[2];
//   Result r = port->read({unit, 32 /* D */, 100, 2}, words, sizeof words);
//
// Threads. Any thread may call any operation, except that the synchronous
// ones (initChannel, openUnit, read, write) must not be called from a
// completion callback: the answer they wait for would be handled by the
// very thread that waits. Completion callbacks run on the driver's threads
// (the runtime's event threads, the timer thread, or the submitting thread
// for requests refused at once) with the port's lock held; from there a host
// may submit, cancel, flush and close, also the port whose request ended.
//
// One Host lives in a process at a time: the driver keeps its state per
// process.
#ifndef TALVEN_HOSTKIT_HOST_H
#define TALVEN_HOSTKIT_HOST_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hostkit/outstanding_requests.h"
#include "hostkit/result_text.h"
#include "runtime/talven_runtime.h"
#include "talven/host_blocks.h"
#include "talven/host_request.h"

struct TalvenCallerPort;

namespace talven::hostkit {

class Host;
class Port;
struct CloseRecord;
struct ElementRange;

enum class Access : int8_t { BITS = DATA_BITS, WORDS = DATA_WORDS, RAW = DATA_RAW };

// The elements a read or write addresses.
struct Target {
    int16_t unit = 0;
    int32_t device = 0;   // row of the device table (32 is "D")
    int32_t address = 0;  // element address within the device
    int16_t count = 1;    // number of elements
    Access access = Access::WORDS;
    int16_t elementBits = 0;  // 0: 1 for bit access, 16 otherwise
};

// How a request ended: the host status and internal error the driver gave
// it, or what the host kit did with it instead.
struct Result {
    enum class Kit : uint8_t {
        NONE,       // the driver completed it: see hostStatus and error
        WITHDRAWN,  // taken back by a flush or unit close (host status 0x2002)
        CANCELLED,  // taken back by cancel()
        REFUSED,    // not submitted: the data does not fit a request buffer
        NOT_OPEN,   // not submitted: the port is closed
        NO_DRIVER,  // the driver served nothing (it refused to load)
    };
    uint16_t hostStatus = HOST_STATUS_OK;
    int32_t error = 0;
    Kit kit = Kit::NONE;

    bool ok() const { return kit == Kit::NONE && hostStatus == HOST_STATUS_OK; }
    // In words, then the numbers: "no answer within the driver's response
    // time-out (host status 0x2008, internal error 0x14)", "the controller
    // answered error 02, detail 00 (host status 0x2009, internal error
    // 0x100200)"; or what the kit did.
    std::string describe() const;
    // The kind of failure; NONE for success. A withdrawn or cancelled
    // request is REFUSED (it never got an answer), a closed port CONNECTION.
    ErrorKind kind() const;
};

// A request record with its buffer, reusable once it has ended. Either it is
// waited for (no callback), or its callback is called when it ends - not
// both. The callback may submit the same request again. A request must
// outlive its end (and its callback).
// How far a split transfer (Port::readElements, writeElements) got.
struct TransferProgress {
    int32_t requests = 0;      // requests submitted
    int32_t completed = 0;     // elements done before the failed request (all on success)
    int32_t failedFirst = -1;  // first element the failed request asked for; -1 none failed
    int32_t failedCount = 0;   // elements of the range it asked for
};

class Request {
public:
    using Callback = void (*)(Request &request, void *context);

    Request();
    explicit Request(Callback callback, void *context = nullptr);
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    // Only while the request is not pending.
    void setCallback(Callback callback, void *context = nullptr);

    // Inline: every submission asks.
    bool pending() const { return state_.load(std::memory_order_acquire) != ENDED; }
    // Until the request ends: spins briefly (adapting to the port's recent
    // round trips), then sleeps.
    Result wait();
    // False if it has not ended within `limit`.
    bool waitFor(std::chrono::milliseconds limit);
    // How it ended; meaningful once it is no longer pending.
    const Result &result() const { return result_; }

    // The request's data: what a read delivered, what a write sends.
    const uint8_t *data() const { return buffer_; }
    uint8_t *data() { return buffer_; }
    static constexpr std::size_t DATA_BYTES = REQUEST_DATA_BYTES;

    // The driver's record, for commands this API has no call for. Submit it
    // with Host::call; its `completion` must then stay as it is.
    DriverRequest &record() { return slot_.record; }
    const DriverRequest &record() const { return slot_.record; }

private:
    friend class Port;
    friend class Host;
    friend class OutstandingRequests;

    // A waiter spins for about one round trip; one that gives up (or does
    // not spin, with half the cores spinning already) reads its port itself
    // when its request is the port's only one (READING while it waits for
    // the socket and its wake descriptor), else sleeps on state_ itself (a
    // futex). An end that finds it spinning or reading takes no lock and no
    // system call.
    enum State : int { ENDED, PENDING, SLEEPING, READING };

    // The driver hands back only the record; the owner sits right after it.
    struct Slot {
        DriverRequest record;
        Request *owner;
    };

    static int onCompletion(DriverRequest *record);
    // The ends onCompletion leaves out of line: a waited-for request (which
    // notes its round trip first), one outside a port, one whose slot is
    // marked or that is in the overflow list.
    [[gnu::noinline]] int endOtherwise(const DriverRequest &record);
    void prepare(Port &port, int8_t command, int16_t unit);
    void finish(const Result &result);
    // The end of a waited-for request: hands it to its waiter.
    void wakeWaiter();
    // The wait: spins, then reads the port while waiting, else sleeps.
    void awaitEnd(std::chrono::steady_clock::time_point giveUp, bool bounded);
    // True once ended.
    bool spinForEnd(std::chrono::steady_clock::time_point giveUp, bool bounded);
    void sleepUntilEnd(std::chrono::steady_clock::time_point giveUp, bool bounded);
    // Waits while reading the port on this thread; false when it cannot
    // (the request is not the port's only one, the port not a connected
    // TCP port or read by another) or could no longer, and has not ended.
    bool readWhileWaiting(std::chrono::steady_clock::time_point giveUp, bool bounded);
    void awaitWaker();

    Slot slot_;
    alignas(16) uint8_t buffer_[REQUEST_BUFFER_BYTES + 6];
    Callback callback_ = nullptr;
    void *context_ = nullptr;
    Result result_;
    std::atomic<int> state_{ENDED};
    // Set by the end of a request whose waiter slept, once it no longer
    // touches state_: only then may the waiter return (and free the
    // request).
    std::atomic<bool> wakerDone_{false};
    bool slept_ = false;  // the waiter's: it went to sleep on this submission
    // The waiter's: its submission took the time (submitted_), so it may
    // spin and its end measures the round trip. Not for a waiter that will
    // read the port itself because the last one kept the event thread's
    // interest in it away: nobody else would read the answer it spun for.
    bool timed_ = false;
    int wakeDescriptor_ = -1;  // the reading waiter's eventfd, written by an end on another thread

    // While pending: listed by its port, where a withdrawal finds it.
    Port *port_ = nullptr;
    int16_t unit_ = 0;
    OutstandingLink link_;
    std::chrono::steady_clock::time_point submitted_;
};

class Port {
public:
    ~Port();
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    int16_t number() const { return number_; }
    const std::string &name() const { return name_; }
    bool isOpen() const { return open_.load(); }

    // REQ_INIT_CHANNEL: at once on a serial port; on a TCP/IP port when the
    // connection is made, at once with the runtime's reason when it cannot
    // be made (refused, unknown host, unreachable), or with internal error
    // 20 after ConnTimeout.
    Result initChannel();
    // The same, waiting at most `limit`: then the port is flushed, which
    // withdraws the channel's start (and any other pending request of the
    // port), and the result is WITHDRAWN.
    Result initChannel(std::chrono::milliseconds limit);
    // REQ_OPEN_UNIT: binds a unit from its address text ("-C1 -F0") and
    // probes it. `unit` receives the bound index, also when the probe fails.
    Result openUnit(const std::string &addressText, int16_t *unit = nullptr);
    Result closeUnit(int16_t unit);

    // Synchronous. On success `bytes` of the data the driver stored are
    // copied to `data` (at most 256); on failure `data` is left alone.
    Result read(const Target &target, void *data, std::size_t bytes);
    Result write(const Target &target, const void *data, std::size_t bytes);

    // Synchronous, any number of elements (hostkit/address.h): as many
    // requests as the unit's framing needs, one after the other, each
    // waited for. One value per element, bits as 0 or 1. The first failure
    // ends the call with that request's result (`progress` says which
    // elements it asked for), and `values` is then left alone. Bits of a word area in the binary framing, which has no bit
    // read there, are cut out of their words; binary bit reads of bit
    // areas start at the 16-bit boundary at or below the first bit, so
    // they stay inside areas whose size is a multiple of 16.
    Result readElements(int16_t unit, const ElementRange &range, std::vector<uint16_t> *values,
                        TransferProgress *progress = nullptr);
    // `values` holds one value per element of `range` (bits: non-zero is
    // 1); fewer is refused (REFUSED) before anything is sent.
    Result writeElements(int16_t unit, const ElementRange &range, const std::vector<uint16_t> &values,
                         TransferProgress *progress = nullptr);
    // The framing the driver bound `unit` to (REQ_OPEN_UNIT); false for a
    // unit index outside the port's units.
    bool asciiFraming(int16_t unit) const;

    // Asynchronous. False, with the request's result saying why, when
    // nothing was submitted; the callback is then not called.
    bool submitRead(Request &request, const Target &target);
    bool submitWrite(Request &request, const Target &target, const void *data, std::size_t bytes);
    // REQ_CANCEL on the request. Hosts must not race it with the request's
    // own completion on another thread (the driver's interface writes the
    // record's command and status to cancel it); calling it from a
    // completion callback of the same port, which holds the port's lock, is
    // safe. True when the request was taken back (it ends CANCELLED).
    bool cancel(Request &request);

    // REQ_FLUSH: every pending request of the port ends WITHDRAWN.
    Result flush();
    Result statistics(PortStatistics *out, bool reset = false);
    // REQ_SET_TRACE: `mode` 0 every event, 1 all but reads, 2 only while the
    // port is in error, 3 none; a null proc ends tracing.
    void setTrace(TraceProc proc, uint8_t mode);
    // REQ_GEOMETRY: the three values, in elements of `elementBits`.
    Result geometry(int32_t device, int16_t elementBits, int16_t values[3]);

    // Flushes and closes the port (REQ_FLUSH, REQ_CLOSE_PORT). Also done by
    // the destructor.
    Result close();

    // The room the host kit gives each of the driver's port records.
    static constexpr std::size_t RECORD_BYTES = TALVEN_PORT_RECORD_BYTES;

private:
    friend class Host;
    friend class Request;

    Port(Host &host, std::string name, int16_t unitCount);
    bool submit(Request &request);
    // The submissions submit leaves out of line: a waited-for request, one
    // whose slot of last time is taken.
    [[gnu::noinline]] bool submitOtherwise(Request &request);
    Result submitAndWait(Request &request);
    // REQ_FLUSH or REQ_CLOSE_UNIT, ending as WITHDRAWN every listed request
    // the driver withdrew.
    Result withdraw(int8_t command, int16_t unit);
    static int onWithdrawalCompleted(DriverRequest *record);
    Request *takeWithdrawn(bool allUnits, int16_t unit);
    static bool withdrawnBy(const Request &request, const void *scope);
    static Request *oldestFirst(Request *chain);
    void noteRoundTrip(std::chrono::nanoseconds took);
    std::chrono::nanoseconds spinBudget() const;
    // request.cpp: the runtime's port a synchronous waiter reads, attached
    // at the first wait; null when there is none.
    TalvenCallerPort *callerPort();
    // The same, null until a waiter attached it.
    TalvenCallerPort *attachedCallerPort() const { return callerPort_.port.load(std::memory_order_acquire); }
    bool onlyOutstanding(const Request &request) const;
    // The last waiter read the port itself and kept the event thread's
    // interest in it away: the next waiter reads it too and does not spin.
    bool inputLeftToWaiters() const;
    // For a request that no waiter will read the port for (a callback's, a
    // sleeping waiter's): the event thread is to read the port's answers.
    void leaveInputToEventThread();

    // Detached with the port.
    struct CallerPortHold {
        std::atomic<TalvenCallerPort *> port{nullptr};
        CallerPortHold() = default;
        CallerPortHold(const CallerPortHold &) = delete;
        CallerPortHold &operator=(const CallerPortHold &) = delete;
        ~CallerPortHold();
    };

    Host *host_;
    const std::string name_;
    int16_t number_ = -1;
    int16_t unitCount_;
    PortRecord *record_ = nullptr;
    UnitEntry *units_ = nullptr;
    std::atomic<bool> open_{false};
    OutstandingRequests outstanding_;
    std::atomic<int64_t> typicalRoundTripNs_{20000};
    CallerPortHold callerPort_;
};

struct HostOptions {
    // libtalven.so to load. Empty: $TALVEN_DRIVER, then libtalven.so next
    // to the executable, the build tree's (for programs of the build tree),
    // ../lib from the executable, the installed library directory, and
    // last the loader's own search.
    std::string driverPath;
    // The parameter file handed to the runtime (its [TALVEN] section
    // holds the driver's keys); empty leaves the runtime's choice.
    std::string parameterFile;
    // Second word of REQ_INIT's block; the driver ignores it.
    int32_t hostValue = 0;
    // The host's log: the runtime's one-line messages (parameter warnings,
    // serial settings a line could not keep) go here, on any thread, while
    // the Host lives. Null leaves the runtime's own choice (standard error
    // unless the program set talvenRuntimeSetLogSink itself).
    TalvenLogSink log = nullptr;
    void *logContext = nullptr;
    // Failed requests the driver has no status row for. Null: one
    // "TALVEN: request failed: ..." line to `log` when it is set, and
    // nothing otherwise (the request's own result says what failed).
    // Called with the port's lock held: it must not wait for driver work.
    TalvenDriverErrorSink driverErrors = nullptr;
    void *driverErrorsContext = nullptr;
};

class Host {
public:
    using Options = HostOptions;

    // Null, with the reason in `error`, when the driver cannot be loaded or
    // serves nothing, or another Host is alive.
    static std::unique_ptr<Host> open(const HostOptions &options = HostOptions(), std::string *error = nullptr);
    // Closes every port still open and sends REQ_SHUTDOWN. The driver stays
    // loaded: the runtime's threads may still be on their way out of it.
    // Not from a completion callback: it waits for closes asked for there.
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    const DriverInfo &driverInfo() const { return *info_; }
    // The driver's response time-out (DriverInfo responseTimeout, 1 to
    // 32767 ms), which the driver reads at every frame it sends. Only while
    // no port is open, so that no driver thread reads it meanwhile: false
    // (and nothing changed) otherwise. The Host restores the driver's value
    // when it goes.
    bool setResponseTimeout(int32_t ms);
    const std::string &driverPath() const { return driverPath_; }

    // REQ_OPEN_PORT with room for `unitCount` units. Null, with the result
    // in `result`, when the driver refuses (it also shows its message).
    std::unique_ptr<Port> openPort(const std::string &name, int16_t unitCount, Result *result = nullptr);

    // REQ_ADDRESS_TEXT: the element's name as the driver writes it ("D100").
    Result addressText(int32_t device, int32_t address, int16_t elementBits, std::string *text);

    // Driver itself, for anything this API has no call for.
    int call(DriverRequest &record) { return driver_(&record); }

private:
    friend class Port;
    using DriverFn = int (*)(DriverRequest *);

    Host() = default;
    void installSinks(const HostOptions &options);
    void removeSinks();
    void retire(CloseRecord *closing);
    void sweepRetired(bool waitForAll);
    void dropPort(Port *port);

    void *library_ = nullptr;
    DriverFn driver_ = nullptr;
    const DriverInfo *info_ = nullptr;
    std::string driverPath_;
    int16_t originalResponseTimeout_ = 0;
    bool responseTimeoutChanged_ = false;
    // The host's log, the context of the default driver error sink.
    std::pair<TalvenLogSink, void *> log_{nullptr, nullptr};
    bool sinksInstalled_ = false;
    std::mutex mutex_;
    std::vector<Port *> ports_;
    // Closes the driver carries out later (asked for from inside a port
    // procedure); their records are freed once they completed.
    std::vector<CloseRecord *> retired_;
};

}  // namespace talven::hostkit

#include "hostkit/outstanding_requests_inline.h"

#endif
