#include "runtime/capture/line_capture.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/capture/talven_capture.h"

namespace talven::runtime::capture {

std::atomic<bool> captureActive{false};

namespace {

// Records reach the file at the latest this long after they were made, so
// that a capture of a running line can be opened while it grows and a
// killed process loses little.
constexpr std::chrono::milliseconds kFlushEvery{200};
constexpr uint64_t kSmallestFileLimit = 4096;

struct Capture {
    std::mutex startStop;  // only one flusher ever runs
    std::mutex mutex;
    PcapngFile file;
    std::condition_variable wake;
    std::thread flusher;
    bool stopping = false;
};

void flushUntilStopped(Capture &capture) {
    std::unique_lock<std::mutex> hold(capture.mutex);
    while (!capture.stopping) {
        capture.wake.wait_for(hold, kFlushEvery);
        capture.file.flush();
    }
}

// Under no lock: the flusher takes the capture's mutex.
void stopFlusher(Capture &capture) {
    {
        std::lock_guard<std::mutex> hold(capture.mutex);
        capture.stopping = true;
    }
    capture.wake.notify_all();
    if (capture.flusher.joinable()) capture.flusher.join();
    capture.stopping = false;
}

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

}  // namespace

void recordLine(const std::string &line, const char *boardType, Direction direction, const uint8_t *bytes,
                std::size_t count) {
    const Transport transport = std::strcmp(boardType, "SERIAL") == 0 ? Transport::SERIAL : Transport::TCP;
    Capture &capture = theCapture();
    std::lock_guard<std::mutex> hold(capture.mutex);
    if (!capture.file.isOpen()) return;
    const uint64_t now = nowNs();
    if (!capture.file.write({line, transport, direction, now, bytes, count})) {
        // A full disk must not take the line down with it.
        capture.file.close();
        captureActive.store(false);
    }
}

}  // namespace talven::runtime::capture

using namespace talven::runtime::capture;

extern "C" int talvenRuntimeStartCapture(const char *path, uint64_t fileLimitBytes, int32_t keptFiles) {
    Capture &capture = theCapture();
    std::lock_guard<std::mutex> serialised(capture.startStop);
    stopFlusher(capture);
    std::lock_guard<std::mutex> hold(capture.mutex);
    captureActive.store(false);
    capture.file.close();
    if (!path || !*path) return EINVAL;
    if (fileLimitBytes == 0) fileLimitBytes = TALVEN_CAPTURE_DEFAULT_FILE_LIMIT;
    if (fileLimitBytes < kSmallestFileLimit) fileLimitBytes = kSmallestFileLimit;
    if (keptFiles < 0) keptFiles = TALVEN_CAPTURE_DEFAULT_KEPT_FILES;
    int failure = capture.file.open(path, fileLimitBytes, keptFiles);
    if (failure) return failure;
    captureActive.store(true);
    capture.flusher = std::thread(flushUntilStopped, std::ref(capture));
    return 0;
}

extern "C" void talvenRuntimeStopCapture(void) {
    Capture &capture = theCapture();
    std::lock_guard<std::mutex> serialised(capture.startStop);
    stopFlusher(capture);
    std::lock_guard<std::mutex> hold(capture.mutex);
    captureActive.store(false);
    capture.file.close();
}
