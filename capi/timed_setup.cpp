#include "capi/timed_setup.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "framework/error_codes.h"
#include "protocol/unit_address.h"

namespace talven::capi {
namespace {

// A record of our own with its buffer; the driver hands back only the
// record, which comes first.
struct SetupCall {
    DriverRequest record;
    alignas(16) uint8_t buffer[REQUEST_BUFFER_BYTES + 6];
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    // Taken at the completion: a late REQ_CANCEL on the record writes its
    // error field again.
    hostkit::Result result;

    SetupCall(int8_t command, int16_t port, int16_t unit) {
        std::memset(&record, 0, sizeof record);
        std::memset(buffer, 0, sizeof buffer);
        record.command = command;
        record.port = port;
        record.unit = unit;
        record.buffer = buffer;
        record.bufferSize = static_cast<int16_t>(REQUEST_BUFFER_BYTES);
        record.completion = &SetupCall::onCompletion;
    }

    static int onCompletion(DriverRequest *record) {
        auto *call = reinterpret_cast<SetupCall *>(record);
        std::lock_guard<std::mutex> hold(call->mutex);
        call->result.hostStatus = record->hostStatus;
        call->result.error = record->error;
        call->done = true;
        call->ended.notify_all();
        return 0;
    }

    hostkit::Result run(hostkit::Host &host, int timeoutMs) {
        host.call(record);
        std::unique_lock<std::mutex> hold(mutex);
        const auto isDone = [this] { return done; };
        if (timeoutMs <= 0) {
            ended.wait(hold, isDone);
        } else if (!ended.wait_for(hold, std::chrono::milliseconds(timeoutMs), isDone)) {
            hold.unlock();
            if (takeBack(host)) return cancelled();
            hold.lock();
            ended.wait(hold, isDone);  // it was ending on its own
        }
        return result;
    }

    // REQ_CANCEL on the record: a request taken back is not completed.
    bool takeBack(hostkit::Host &host) {
        const int8_t command = record.command;
        record.command = REQ_CANCEL;
        record.error = 0;
        host.call(record);
        const bool taken = record.error != ERR_NOT_QUEUED;
        record.command = command;
        return taken;
    }

    static hostkit::Result cancelled() {
        hostkit::Result taken;
        taken.kit = hostkit::Result::Kit::CANCELLED;
        return taken;
    }
};

}  // namespace

hostkit::Result initChannel(hostkit::Host &host, hostkit::Port &port, int timeoutMs) {
    SetupCall call(REQ_INIT_CHANNEL, port.number(), 0);
    return call.run(host, timeoutMs);
}

hostkit::Result openUnit(hostkit::Host &host, hostkit::Port &port, const char *addressText, int timeoutMs,
                         int16_t *unit) {
    SetupCall call(REQ_OPEN_UNIT, port.number(), -1);
    // The buffer is the UnitBlock: the driver reads the text pointer at
    // offset 14 and stores the probe's word at the start.
    std::memcpy(call.buffer + offsetof(UnitBlock, addressText), &addressText, sizeof addressText);
    hostkit::Result result = call.run(host, timeoutMs);
    if (unit) *unit = call.record.unit;
    return result;
}

}  // namespace talven::capi
