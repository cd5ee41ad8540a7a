// talven_request: asynchronous reads and writes with a completion callback,
// waiting, and cancel.
#include <chrono>
#include <new>

#include "capi/address_text.h"
#include "capi/elements.h"
#include "capi/guard.h"
#include "capi/handles.h"
#include "capi/status.h"

using namespace talven;

namespace {

// Drops one reference and frees the request with the last, so the caller must not touch it
// afterwards. The acquire-release order makes the other holder's writes visible before the delete.
void release(talven_request *request) {
    if (request->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete request;
}

// The host kit's last touch of the request comes before this call, so the
// program's callback may resubmit or destroy it.
void onEnded(hostkit::Request &, void *context) {
    auto *request = static_cast<talven_request *>(context);
    unsigned submission;
    {
        std::lock_guard<std::mutex> hold(request->mutex);
        // Cleared before the callback runs: claim would otherwise refuse a resubmission, and the
        // status and values calls would still answer TALVEN_E_PENDING inside the callback.
        request->inKit = false;
        // Remembered to tell later whether the callback submitted the request again.
        submission = request->submissions;
    }
    // Called without the mutex, because the callback may use functions that lock it.
    if (request->completion) request->completion(request, request->context);
    {
        std::lock_guard<std::mutex> hold(request->mutex);
        // If submission 5 ended and its callback started submission 6, the numbers differ: pending
        // stays set for the new submission, and waiters go on waiting until that one ends.
        if (request->submissions == submission) {
            request->pending = false;
            request->ended.notify_all();
        }
    }
    // Gives back the submission's reference. This may free the mutex too, so the lock above has to
    // be gone by now.
    release(request);
}

// Marks the request submitted; false if it still is.
bool claim(talven_request *request, talven_unit *unit, int count, int access, talven_completion completion,
           void *context) {
    // The test and the marking share one lock, so of two threads submitting the same request only
    // one gets through. A refused claim leaves the running submission's fields alone.
    std::lock_guard<std::mutex> hold(request->mutex);
    if (request->inKit) return false;
    request->inKit = true;
    request->pending = true;
    ++request->submissions;
    request->line = unit->line;
    request->count = count;
    request->access = access;
    request->completion = completion;
    request->context = context;
    // Taken before the port sees the request, since the completion may run and release it before
    // the submitting call returns. Relaxed order is enough because the program's reference already
    // keeps the request alive.
    request->references.fetch_add(1, std::memory_order_relaxed);
    request->kit.setCallback(&onEnded, request);
    return true;
}

// Nothing was submitted: no callback will come.
int unclaim(talven_request *request) {
    {
        std::lock_guard<std::mutex> hold(request->mutex);
        request->inKit = false;
        request->pending = false;
        request->ended.notify_all();
    }
    // A plain decrement without a delete: the program's own reference is still there.
    request->references.fetch_sub(1, std::memory_order_relaxed);
    const int status = capi::statusOf(request->kit.result());
    // A refused submission must not look like a success, so an OK result left in the kit is
    // reported as TALVEN_E_PENDING.
    return status == TALVEN_OK ? TALVEN_E_PENDING : status;
}

int checkSubmission(talven_unit *unit, talven_request *request, int count, int access) {
    // Runs before claim, so bad arguments leave the request and its last result as they were.
    if (!unit || !request) return TALVEN_E_ARGUMENT;
    return capi::checkShape(count, access);
}

int submitRead(talven_unit *unit, talven_request *request, const hostkit::Target &target, int count, int access,
               talven_completion completion, void *context) {
    if (!claim(request, unit, count, access, completion, context)) return TALVEN_E_PENDING;
    // Once the port accepts, the callback may already have destroyed the request, so nothing here
    // touches it after that.
    if (!unit->line->port->submitRead(request->kit, target)) return unclaim(request);
    return TALVEN_OK;
}

int submitWrite(talven_unit *unit, talven_request *request, const hostkit::Target &target, int count, int access,
                const uint16_t *values, talven_completion completion, void *context) {
    uint8_t data[hostkit::Request::DATA_BYTES];
    // The program's values are read only here, before the call returns. 10 bits pack into 2 bytes,
    // 10 words into 20.
    const std::size_t bytes = capi::packWrite(values, count, access, data);
    // A write delivers no elements.
    if (!claim(request, unit, 0, access, completion, context)) return TALVEN_E_PENDING;
    if (!unit->line->port->submitWrite(request->kit, target, data, bytes)) return unclaim(request);
    return TALVEN_OK;
}

}  // namespace

extern "C" int talven_request_create(talven_request **request) {
    if (!request) return TALVEN_E_ARGUMENT;
    *request = new (std::nothrow) talven_request();
    return *request ? TALVEN_OK : TALVEN_E_NO_MEMORY;
}

extern "C" void talven_request_destroy(talven_request *request) {
    // Cancels nothing: a request still under way keeps its submission's reference, its callback
    // still comes, and onEnded then frees it.
    if (request) release(request);
}

extern "C" int talven_read_async(talven_unit *unit, talven_request *request, int32_t device, int32_t address, int count,
                                 int access, talven_completion completion, void *context) {
    // This form relies on TALVEN_OK being zero.
    if (int status = checkSubmission(unit, request, count, access)) return status;
    return submitRead(unit, request, capi::targetOf(unit->index, device, address, count, access), count, access,
                      completion, context);
}

extern "C" int talven_write_async(talven_unit *unit, talven_request *request, int32_t device, int32_t address,
                                  int count, int access, const uint16_t *values, talven_completion completion,
                                  void *context) {
    if (!values) return TALVEN_E_ARGUMENT;
    if (int status = checkSubmission(unit, request, count, access)) return status;
    return submitWrite(unit, request, capi::targetOf(unit->index, device, address, count, access), count, access,
                       values, completion, context);
}

extern "C" int talven_read_text_async(talven_unit *unit, talven_request *request, const char *address, int count,
                                      talven_completion completion, void *context) {
    return capi::guarded(nullptr, [&]() -> int {
        hostkit::ElementRange range;
        // parseFor checks the unit and the address but never sees the request.
        if (!request) return TALVEN_E_ARGUMENT;
        if (int status = capi::parseFor(unit, address, count, &range)) return status;
        const int access = range.bitAccess ? TALVEN_BITS : TALVEN_WORDS;
        // Bits or words follows from the address text, so the limit on count can be checked only
        // after parsing.
        if (int status = capi::checkShape(count, access)) return status;
        return submitRead(unit, request, range.target(unit->index, 0, count), count, access, completion, context);
    });
}

extern "C" int talven_write_text_async(talven_unit *unit, talven_request *request, const char *address, int count,
                                       const uint16_t *values, talven_completion completion, void *context) {
    return capi::guarded(nullptr, [&]() -> int {
        hostkit::ElementRange range;
        if (!request || !values) return TALVEN_E_ARGUMENT;
        if (int status = capi::parseFor(unit, address, count, &range)) return status;
        const int access = range.bitAccess ? TALVEN_BITS : TALVEN_WORDS;
        if (int status = capi::checkShape(count, access)) return status;
        return submitWrite(unit, request, range.target(unit->index, 0, count), count, access, values, completion,
                           context);
    });
}

extern "C" int talven_request_cancel(talven_request *request) {
    if (!request) return TALVEN_E_ARGUMENT;
    talven_line *line;
    {
        std::lock_guard<std::mutex> hold(request->mutex);
        // Never submitted, or already ended: there is nothing to cancel.
        if (!request->inKit) return TALVEN_E_ARGUMENT;
        line = request->line;
    }
    // Called without the mutex, which onEnded needs if the cancel makes the request end.
    // TALVEN_E_PENDING means that the request was not taken back.
    return line->port->cancel(request->kit) ? TALVEN_OK : TALVEN_E_PENDING;
}

extern "C" int talven_request_wait(talven_request *request, int timeout_ms) {
    if (!request) return TALVEN_E_ARGUMENT;
    {
        std::unique_lock<std::mutex> hold(request->mutex);
        // Waits for pending rather than inKit, so the callback has returned before the waiter goes
        // on. A callback that waits for its own submission would therefore wait for itself. A
        // request that was never submitted returns at once.
        const auto ended = [request] { return !request->pending; };
        // Zero or a negative time-out waits without limit.
        if (timeout_ms <= 0)
            request->ended.wait(hold, ended);
        else if (!request->ended.wait_for(hold, std::chrono::milliseconds(timeout_ms), ended))
            return TALVEN_E_PENDING;
    }
    // The block above has dropped the mutex, which talven_request_status locks again.
    return talven_request_status(request, nullptr);
}

extern "C" int talven_request_status(talven_request *request, talven_result *result) {
    if (!request) return capi::report(TALVEN_E_ARGUMENT, result);
    std::lock_guard<std::mutex> hold(request->mutex);
    if (request->inKit) return capi::report(TALVEN_E_PENDING, result);
    return capi::report(request->kit.result(), result);
}

extern "C" int talven_request_values(talven_request *request, uint16_t *values, int capacity) {
    if (!request || !values || capacity < 0) return TALVEN_E_ARGUMENT;
    std::lock_guard<std::mutex> hold(request->mutex);
    if (request->inKit) return TALVEN_E_PENDING;
    const int status = capi::statusOf(request->kit.result());
    if (status != TALVEN_OK) return status;
    // Returns how many elements were stored: 20 read with room for 8 gives the first 8. A finished
    // write gives 0, as submitWrite records no elements.
    const int count = request->count < capacity ? request->count : capacity;
    capi::unpackRead(request->kit.data(), count, request->access, values);
    return count;
}
