// The receive path: whatever bytes the controller's side of the line
// delivers, in whatever pieces, and whatever the host does meanwhile, the
// request in flight is completed exactly once (or withdrawn by the host),
// nothing is read outside the frame or the port's buffers, nothing is
// written outside the data its read stores, and the port answers the next
// request normally.
//
// Input:
//   byte 0    bits 0-1 the request: 0 REQ_READ, 1 REQ_WRITE, 2 REQ_PROBE_UNIT,
//                      3 REQ_OPEN_UNIT
//             bit 2    the request's unit uses the binary framing
//             bit 3    unit 0 uses the binary framing (when bit 4 is set)
//             bit 4    the request goes to unit 1; unit 0 is bound to another
//                      CPU, and its framing is the one frames are cut by
//             bit 5    the host polls with REQ_PORT_EVENT (no data event)
//             bit 6    sends wait for the send timer
//             bit 7    a trace callback sees every frame
//   byte 1    dataType, as is
//   byte 2    device: the value mod 40, 39 standing for -1
//   bytes 3-4 count, little-endian, signed
//   byte 5    elementBits: 16, 1, 8, 32, 0, 4, 17, -16 by its low 3 bits
//   bytes 6-7 address, little-endian, signed
//   byte 8    bits 0-6 CPU of the request's unit: 1 + value mod 4
//             bit 7    a TCP/IP port: a REQ_INIT_CHANNEL waits in flight for
//                      the connection when the request is submitted
//   then steps, each a control byte c:
//     c < 0x40    a piece of c bytes (the bytes that follow) waits at the
//                 port with nothing signalled
//     c < 0x80    a piece of c - 0x40 bytes arrives and is signalled
//     c < 0xC0    a piece of 64 + 4 * (c - 0x80) bytes arrives and is signalled
//     otherwise   an event, by (c & 0x3F) mod 8, with argument (c & 0x3F) / 8:
//                 0 the next port read fails, 1 the response time-out fires,
//                 2 the send timer fires, 3 another request like the first is
//                 submitted, 4 REQ_CANCEL on request `argument` (0 the
//                 first submitted), 5 with argument 0 REQ_FLUSH, with
//                 argument 1 to 7 REQ_CLOSE_UNIT on unit argument - 1 (the
//                 port has units 0 and 1), 6 the data is signalled with
//                 nothing new, 7 the TCP/IP connection comes up
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "framework/error_codes.h"
#include "fuzz_host.h"
#include "protocol/decoder.h"
#include "protocol/encoder.h"
#include "protocol/framing.h"
#include "protocol/read_plan.h"
#include "protocol/unit_address.h"

using namespace talven_fuzz;

namespace {

enum { HEADER_BYTES = 9, MAX_REQUESTS = 4, UNIT_COUNT = 2 };
enum Kind { KIND_READ, KIND_WRITE, KIND_PROBE, KIND_OPEN_UNIT };
enum Event {
    EVENT_READ_FAILS,
    EVENT_RESPONSE_TIMEOUT,
    EVENT_SEND_TIMER,
    EVENT_ANOTHER_REQUEST,
    EVENT_CANCEL,
    EVENT_WITHDRAW,
    EVENT_SIGNAL,
    EVENT_CONNECTED,
};

const int8_t requestCommands[4] = {REQ_READ, REQ_WRITE, REQ_PROBE_UNIT, REQ_OPEN_UNIT};
const char *const requestNames[4] = {"REQ_READ", "REQ_WRITE", "REQ_PROBE_UNIT", "REQ_OPEN_UNIT"};
const int16_t elementSizes[8] = {16, 1, 8, 32, 0, 4, 17, -16};
const int16_t readFailures[8] = {1, -1, 10, 20, 256, 0x1234, -32768, 7};

struct Shape {
    int kind;
    bool binary;
    bool unitZeroBinary;
    bool secondUnit;
    bool poll;
    bool sendTimer;
    bool trace;
    bool tcpIp;
    int8_t dataType;
    int32_t device;
    int16_t count;
    int16_t elementBits;
    int32_t address;
    uint8_t cpu;
};

Shape shapeOf(const uint8_t *h) {
    Shape s;
    s.kind = h[0] & 3;
    s.binary = (h[0] & 0x04) != 0;
    s.secondUnit = (h[0] & 0x10) != 0;
    s.unitZeroBinary = s.secondUnit ? (h[0] & 0x08) != 0 : s.binary;
    s.poll = (h[0] & 0x20) != 0;
    s.sendTimer = (h[0] & 0x40) != 0;
    s.trace = (h[0] & 0x80) != 0;
    s.dataType = static_cast<int8_t>(h[1]);
    s.device = h[2] % 40 == 39 ? -1 : h[2] % 40;
    s.count = static_cast<int16_t>(h[3] | (h[4] << 8));
    s.elementBits = elementSizes[h[5] & 7];
    s.address = static_cast<int16_t>(h[6] | (h[7] << 8));
    s.cpu = static_cast<uint8_t>(1 + (h[8] & 0x7F) % 4);
    s.tcpIp = (h[8] & 0x80) != 0;
    return s;
}

uint8_t otherCpu(uint8_t cpu) { return static_cast<uint8_t>(cpu % 4 + 1); }

void bind(UnitEntry &entry, uint8_t cpu, bool binary) {
    entry.inUse = 1;
    entry.unitStatus = 0;
    entry.asciiFraming = binary ? 0 : 1;
    entry.cpu = cpu;
}

// One run of the line: the port, its units and the requests of the input.
class Line {
public:
    explicit Line(const Shape &shape)
        : shape_(shape), host_(shape.poll, shape.sendTimer ? 10 : 0),
          port_(host_.openPort("FUZZ", UNIT_COUNT, shape.tcpIp ? "TCPIP" : "SERIAL")) {
        if (shape.secondUnit) bindUnitZero();
        // A unit opened by REQ_OPEN_UNIT is bound by the driver from its text.
        if (shape.kind != KIND_OPEN_UNIT) bind(port_.units[requestUnit()], shape.cpu, shape.binary);
        snprintf(unitText_, sizeof unitText_, "-C%u%s", shape.cpu, shape.binary ? " -F0" : "");
        if (shape.trace) setTrace();
        if (shape.tcpIp) startChannel();
    }

    HostRequest *submitLikeFirst(uint8_t pattern) {
        if (requests_.size() >= MAX_REQUESTS) return nullptr;
        HostRequest &request = host_.newRequest(requestCommands[shape_.kind], port_.number, pattern);
        request.name = requestNames[shape_.kind];
        DriverRequest &r = request.request;
        r.unit = requestUnit();
        r.dataType = shape_.dataType;
        r.device = shape_.device;
        r.count = shape_.count;
        r.elementBits = shape_.elementBits;
        r.address = shape_.address;
        if (shape_.kind == KIND_OPEN_UNIT) {
            const char *text = unitText_;
            memcpy(request.buffer + offsetof(UnitBlock, addressText), &text, sizeof text);
        }
        // A request for a unit that is not open (closed by the input) is
        // refused before it reaches the send queue.
        request.queued = shape_.kind == KIND_OPEN_UNIT || port_.units[r.unit].inUse != 0;
        requests_.push_back(&request);
        host_.submit(request);
        return &request;
    }

    void piece(const uint8_t *bytes, size_t size, bool signalled) {
        if (size == 0) return;
        host_.runtime().deliver(port_.handle, talven_test::Bytes(bytes, bytes + size), false);
        streamed_.insert(streamed_.end(), bytes, bytes + size);
        if (signalled) host_.signal(port_);
    }

    void event(int which, int argument) {
        switch (which) {
        case EVENT_READ_FAILS: host_.runtime().failNextRead(port_.handle, readFailures[argument]); break;
        case EVENT_RESPONSE_TIMEOUT: host_.fireResponseTimer(port_); break;
        case EVENT_SEND_TIMER: host_.fireSendTimer(port_); break;
        case EVENT_ANOTHER_REQUEST: submitLikeFirst(static_cast<uint8_t>(0x40 * requests_.size() + 0x11)); break;
        case EVENT_CANCEL:
            if (static_cast<size_t>(argument) < requests_.size()) cancel(*requests_[static_cast<size_t>(argument)]);
            break;
        case EVENT_WITHDRAW:
            if (argument == 0)
                flush();
            else
                closeUnit(static_cast<int16_t>(argument - 1));
            break;
        case EVENT_SIGNAL: host_.signal(port_); break;
        case EVENT_CONNECTED: host_.runtime().raiseEvent(port_.handle, PORT_EVENT_CONNECTED); break;
        }
    }

    // Whatever still waits ends by its answer, its time-out or a refusal.
    void settle() {
        host_.signal(port_);
        for (int round = 0; round < 16 && !allSettled(); ++round) {
            host_.fireResponseTimer(port_);
            host_.fireConnectionTimer(port_);
            host_.fireSendTimer(port_);
            host_.signal(port_);
        }
        // A request withdrawn in flight leaves its time-out running, and
        // the port holds the next frame until its answer has come or that
        // time-out has passed: let it pass, as the host's timer would.
        host_.fireResponseTimer(port_);
        host_.fireSendTimer(port_);
        for (HostRequest *request : requests_) {
            if (!request->settled()) {
                fail("%s neither completed nor withdrawn (error 0x%X, busy %d)", request->name,
                     static_cast<unsigned>(request->request.error), request->request.busy);
            }
            if (request->request.busy != 0) fail("%s left busy", request->name);
        }
        if (host_.runtime().queueCount(&port_.record->activeQueue) != 0 ||
            host_.runtime().queueCount(&port_.record->pendingQueue) != 0) {
            fail("requests left in the port's queues");
        }
    }

    void checkBuffers() const {
        for (HostRequest *request : requests_) {
            request->checkBuffer(request->queued ? storedBytes(request->request) : 0);
        }
    }

    // The port serves the next request as if nothing had happened.
    void checkPortRecovers() {
        // A read failure the input asked for and no read met is not the port's.
        host_.runtime().port(port_.handle).readFailures.clear();
        // A unit 0 closed by the input is opened again, as a host would.
        if (port_.units[0].inUse == 0) bindUnitZero();
        const UnitEntry &unit = port_.units[0];
        HostRequest &request = host_.newRequest(REQ_READ, port_.number, 0x77);
        request.name = "the read after the input";
        DriverRequest &r = request.request;
        r.unit = 0;
        r.dataType = DATA_WORDS;
        r.device = 32;
        r.count = 1;
        r.elementBits = 16;
        r.address = 1;
        host_.submit(request);
        host_.fireSendTimer(port_);
        std::string answer;
        if (unit.asciiFraming == 1) {
            answer = std::string("1") + static_cast<char>('0' + unit.cpu) + "OK1234\r\n";
        } else {
            answer = std::string("\x91\x00\x00\x02\x12\x34", 6);
        }
        host_.runtime().deliver(port_.handle, answer, false);
        host_.signal(port_);
        if (request.completions != 1 || r.error != 0) {
            fail("the port does not recover: completions %d, error 0x%X", request.completions,
                 static_cast<unsigned>(r.error));
        }
        if (request.buffer[0] != 0x34 || request.buffer[1] != 0x12) fail("the read after the input stored no data");
        request.checkBuffer(2);
    }

    // The decoder on its own, given the received bytes as one frame in an
    // allocation of exactly its length.
    void decodeStreamDirectly() {
        if (streamed_.size() < 4) return;
        const size_t length = streamed_.size() < PORT_BUFFER_BYTES ? streamed_.size() : PORT_BUFFER_BYTES;
        uint8_t *frame = static_cast<uint8_t *>(malloc(length));
        memcpy(frame, streamed_.data(), length);
        HostRequest &request = host_.newRequest(requestCommands[shape_.kind], port_.number, 0x5D);
        request.name = "the decoder given the stream";
        DriverRequest &r = request.request;
        r.dataType = shape_.dataType;
        r.device = shape_.device;
        r.count = shape_.count;
        r.elementBits = shape_.elementBits;
        r.address = shape_.address;
        if (shape_.kind == KIND_PROBE || shape_.kind == KIND_OPEN_UNIT) talven::setUpProbe(&r);
        UnitEntry unit{};
        bind(unit, shape_.cpu, shape_.binary);
        const int16_t frameLength = static_cast<int16_t>(length);
        if (shape_.kind == KIND_WRITE) {
            talven::decodeWrite(&r, unit, frame, frameLength);
        } else {
            talven::decodeRead(&r, unit, frame, frameLength);
        }
        free(frame);
        request.queued = false;
        request.checkBuffer(storedBytes(r));
    }

    void close() { host_.closePort(port_); }

private:
    // What the decoder may store: nothing for a write, the read plan's
    // stored bytes for a read. A probe's fields were replaced before it was
    // sent, and a request never sent had nothing stored.
    size_t storedBytes(const DriverRequest &r) const {
        if (shape_.kind == KIND_WRITE) return 0;
        const talven::ReadPlan plan =
            talven::planRead(&r, shape_.binary ? talven::binaryFraming : talven::asciiFraming);
        return plan.error == talven::ERR_NONE ? plan.storedBytes : 0;
    }

    int16_t requestUnit() const { return shape_.secondUnit ? 1 : 0; }

    void bindUnitZero() {
        if (shape_.secondUnit)
            bind(port_.units[0], otherCpu(shape_.cpu), shape_.unitZeroBinary);
        else
            bind(port_.units[0], shape_.cpu, shape_.binary);
    }

    bool allSettled() const {
        for (HostRequest *request : requests_) {
            if (!request->settled()) return false;
        }
        return true;
    }

    // The host writes REQ_CANCEL into the very record it wants back.
    // A record already completed may be cancelled too: the host cannot
    // know it lost the race.
    void cancel(HostRequest &request) {
        request.request.command = REQ_CANCEL;
        Driver(&request.request);
        if (request.request.busy != 0) fail("REQ_CANCEL left %s busy", request.name);
        if (request.request.error == talven::ERR_NOT_QUEUED) {
            if (!request.settled()) fail("%s was in no queue, yet neither completed nor withdrawn", request.name);
        } else {
            if (request.settled()) fail("%s was still queued after it was completed or withdrawn", request.name);
            request.withdrawn = true;
        }
    }

    void flush() {
        HostRequest &request = host_.newRequest(REQ_FLUSH, port_.number, 0);
        request.name = "REQ_FLUSH";
        Driver(&request.request);
        if (request.completions != 1) fail("REQ_FLUSH completed %d times", request.completions);
        for (HostRequest *queued : requests_) {
            if (queued->settled()) continue;
            if (queued->request.busy != 0 || queued->request.hostStatus != HOST_STATUS_WITHDRAWN) {
                fail("%s survived REQ_FLUSH (busy %d, status 0x%X)", queued->name, queued->request.busy,
                     static_cast<unsigned>(queued->request.hostStatus));
            }
            queued->withdrawn = true;
        }
    }

    // Withdraws exactly the unit's requests that still wait, whatever
    // their command, and leaves the others queued; a unit that is not open
    // is refused and nothing is touched.
    void closeUnit(int16_t unit) {
        const bool open = unit < UNIT_COUNT && port_.units[unit].inUse != 0;
        HostRequest &request = host_.newRequest(REQ_CLOSE_UNIT, port_.number, 0);
        request.name = "REQ_CLOSE_UNIT";
        request.request.unit = unit;
        std::vector<HostRequest *> waiting;
        for (HostRequest *queued : requests_) {
            if (!queued->settled()) waiting.push_back(queued);
        }
        Driver(&request.request);
        if (request.completions != 1) fail("REQ_CLOSE_UNIT completed %d times", request.completions);
        if (!open) {
            if (request.request.error != talven::ERR_BAD_UNIT) {
                fail("REQ_CLOSE_UNIT of unit %d, not open, ended with 0x%X", unit,
                     static_cast<unsigned>(request.request.error));
            }
        } else if (request.request.error != 0 || port_.units[unit].inUse != 0) {
            fail("REQ_CLOSE_UNIT of unit %d: error 0x%X, still in use %d", unit,
                 static_cast<unsigned>(request.request.error), port_.units[unit].inUse);
        }
        for (HostRequest *queued : waiting) {
            if (queued->settled()) fail("%s completed by REQ_CLOSE_UNIT", queued->name);
            const bool ofTheUnit = open && queued->request.unit == unit;
            if (ofTheUnit && (queued->request.busy != 0 || queued->request.hostStatus != HOST_STATUS_WITHDRAWN)) {
                fail("%s of unit %d survived REQ_CLOSE_UNIT (busy %d, status 0x%X)", queued->name, unit,
                     queued->request.busy, static_cast<unsigned>(queued->request.hostStatus));
            }
            if (!ofTheUnit && queued->request.busy == 0) fail("%s of another unit withdrawn", queued->name);
            if (ofTheUnit) queued->withdrawn = true;
        }
    }

    // On a TCP/IP port the channel start stays in flight until the
    // connection comes up or its wait ends; an answer that arrives
    // meanwhile is routed to it.
    void startChannel() {
        HostRequest &request = host_.newRequest(REQ_INIT_CHANNEL, port_.number, 0x3B);
        request.name = "REQ_INIT_CHANNEL";
        request.queued = false;
        requests_.push_back(&request);
        host_.submit(request);
    }

    void setTrace() {
        HostRequest &request = host_.newRequest(REQ_SET_TRACE, port_.number, 0);
        TraceProc trace = traceEveryByte;
        memcpy(&request.request.completion, &trace, sizeof trace);
        request.request.unit = 0;  // every frame
        Driver(&request.request);
    }

    Shape shape_;
    FuzzHost host_;
    HostPort &port_;
    char unitText_[16];
    std::vector<HostRequest *> requests_;
    std::vector<uint8_t> streamed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEADER_BYTES) return 0;
    const Shape shape = shapeOf(data);
    Line line(shape);
    line.submitLikeFirst(0xA5);
    // A request that waits for the send timer goes out before the answer comes.
    line.event(EVENT_SEND_TIMER, 0);

    size_t at = HEADER_BYTES;
    while (at < size) {
        const uint8_t control = data[at++];
        size_t length;
        bool signalled = true;
        if (control < 0x40) {
            length = control;
            signalled = false;
        } else if (control < 0x80) {
            length = control - 0x40u;
        } else if (control < 0xC0) {
            length = 64u + 4u * (control - 0x80u);
        } else {
            line.event((control & 0x3F) % 8, (control & 0x3F) / 8);
            continue;
        }
        if (length > size - at) length = size - at;
        line.piece(data + at, length, signalled);
        at += length;
    }

    line.settle();
    line.checkBuffers();
    line.checkPortRecovers();
    line.decodeStreamDirectly();
    line.close();
    return 0;
}
