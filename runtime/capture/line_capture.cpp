#include "runtime/capture/line_capture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/capture/talven_capture.h"
#include "runtime/log.h"

namespace talven::runtime::capture {

std::atomic<bool> captureActive{false};

namespace {

// The line's threads only copy each record into memory; a thread of the
// capture formats and writes them this often. Formatting on the line's
// threads, with caches gone cold since the last frame, cost microseconds
// a record.
constexpr std::chrono::milliseconds kDrainEvery{10};
constexpr uint64_t kSmallestFileLimit = 4096;
constexpr std::size_t kPendingBytes = 1 << 20;  // reserved at start
// Beyond this the writer has fallen behind (a stalled disk): records are
// dropped, and counted, rather than held without bound.
constexpr std::size_t kMostPendingBytes = 16 << 20;

// One record as the line's threads leave it: this header, the line name,
// the bytes.
struct PendingHeader {
    uint64_t unixNanoseconds;
    uint32_t count;
    uint16_t lineLength;
    Direction direction;
    Transport transport;
};

struct Capture {
    std::mutex startStop;  // only one writer thread ever runs

    std::mutex pendingMutex;  // the line's threads and the writer
    std::vector<uint8_t> pending;
    uint64_t dropped = 0;

    // The writer thread's, and start and stop's while it does not run.
    PcapngFile file;
    std::vector<uint8_t> draining;
    std::string line;

    std::mutex wakeMutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread writer;
};

// Lives as long as the process, so that a late record from an event thread
// never meets a destroyed capture.
Capture &theCapture() {
    static Capture *capture = new Capture;
    return *capture;
}

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Writes what the line's threads left; false when the file failed.
bool drain(Capture &capture) {
    {
        std::lock_guard<std::mutex> hold(capture.pendingMutex);
        capture.draining.swap(capture.pending);
    }
    bool ok = true;
    const uint8_t *at = capture.draining.data();
    const uint8_t *end = at + capture.draining.size();
    while (ok && at < end) {
        PendingHeader header;
        std::memcpy(&header, at, sizeof header);
        at += sizeof header;
        capture.line.assign(reinterpret_cast<const char *>(at), header.lineLength);
        at += header.lineLength;
        ok = capture.file.write(
            {capture.line, header.transport, header.direction, header.unixNanoseconds, at, header.count});
        at += header.count;
    }
    capture.draining.clear();
    capture.file.flush();
    return ok;
}

void writeUntilStopped(Capture &capture) {
    for (;;) {
        bool stopping;
        {
            std::unique_lock<std::mutex> hold(capture.wakeMutex);
            capture.wake.wait_for(hold, kDrainEvery, [&] { return capture.stopping; });
            stopping = capture.stopping;
        }
        if (!drain(capture)) {
            // A full disk must not take the line down with it.
            captureActive.store(false);
            capture.file.close();
            logLine("capture: the capture file could not be written; capture ended");
            return;
        }
        if (stopping) return;
    }
}

// Ends the writer after its last drain; the file stays open.
void stopWriter(Capture &capture) {
    {
        std::lock_guard<std::mutex> hold(capture.wakeMutex);
        capture.stopping = true;
    }
    capture.wake.notify_all();
    if (capture.writer.joinable()) capture.writer.join();
    capture.stopping = false;
}

void endCapture(Capture &capture) {
    captureActive.store(false);
    stopWriter(capture);
    capture.file.close();
    uint64_t dropped;
    {
        std::lock_guard<std::mutex> hold(capture.pendingMutex);
        capture.pending.clear();
        dropped = capture.dropped;
        capture.dropped = 0;
    }
    if (dropped)
        logLine("capture: %llu records dropped: the file was written too slowly",
                static_cast<unsigned long long>(dropped));
}

}  // namespace

void recordLine(const std::string &line, const char *boardType, Direction direction, const uint8_t *bytes,
                std::size_t count) {
    const PendingHeader header{nowNs(), static_cast<uint32_t>(count),
                               static_cast<uint16_t>(std::min(line.size(), kLongestLineName)), direction,
                               std::strcmp(boardType, "SERIAL") == 0 ? Transport::SERIAL : Transport::TCP};
    Capture &capture = theCapture();
    std::lock_guard<std::mutex> hold(capture.pendingMutex);
    std::vector<uint8_t> &pending = capture.pending;
    const std::size_t size = pending.size();
    if (size + sizeof header + header.lineLength + count > kMostPendingBytes) {
        ++capture.dropped;
        return;
    }
    pending.resize(size + sizeof header + header.lineLength + count);
    uint8_t *to = pending.data() + size;
    std::memcpy(to, &header, sizeof header);
    std::memcpy(to + sizeof header, line.data(), header.lineLength);
    std::memcpy(to + sizeof header + header.lineLength, bytes, count);
}

}  // namespace talven::runtime::capture

using namespace talven::runtime::capture;

extern "C" int talvenRuntimeStartCapture(const char *path, uint64_t fileLimitBytes, int32_t keptFiles) {
    Capture &capture = theCapture();
    std::lock_guard<std::mutex> serialised(capture.startStop);
    endCapture(capture);
    if (!path || !*path) return EINVAL;
    if (fileLimitBytes == 0) fileLimitBytes = TALVEN_CAPTURE_DEFAULT_FILE_LIMIT;
    if (fileLimitBytes < kSmallestFileLimit) fileLimitBytes = kSmallestFileLimit;
    if (keptFiles < 0) keptFiles = TALVEN_CAPTURE_DEFAULT_KEPT_FILES;
    int failure = capture.file.open(path, fileLimitBytes, keptFiles);
    if (failure) return failure;
    {
        std::lock_guard<std::mutex> hold(capture.pendingMutex);
        capture.pending.reserve(kPendingBytes);
    }
    capture.draining.reserve(kPendingBytes);
    capture.writer = std::thread(writeUntilStopped, std::ref(capture));
    captureActive.store(true);
    return 0;
}

extern "C" void talvenRuntimeStopCapture(void) {
    Capture &capture = theCapture();
    std::lock_guard<std::mutex> serialised(capture.startStop);
    endCapture(capture);
}
