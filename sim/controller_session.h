// The controller side of one line: cuts command frames out of the bytes a
// client sends, in whatever pieces they arrive, executes each against the
// shared ControllerMemory and produces its answer, with the faults of
// FaultConfig applied. No sockets: the server and in-process users (test
// fixtures, benchmarks) feed it bytes and send what it answers.
//
// Frames on the line:
//   ASCII   "0", CPU digit, command (BRD WRD BWR WWR), area name, five
//           address digits, ",", count (3 digits for bits, 2 for words),
//           for writes "," and the data; ended by CR LF.
//   binary  command byte (0x11 read, 0x02 bit write, 0x12 word write), CPU,
//           16-bit length of the bytes after the length field, device code,
//           32-bit address, 16-bit count, then the data of a write; all
//           big-endian.
// Both framings may be mixed on one line; the first byte of each frame
// decides. Bytes that cannot begin a frame are dropped one by one. An ASCII
// frame with no CR LF within 1024 characters is answered with error 51 and
// dropped up to the next CR LF; a binary header whose length is beyond any
// command is answered with 51 and only its four bytes are dropped.
//
// Frames for a CPU outside 1..4 are not answered: a controller on a shared
// line keeps silent for frames that are not its own, so the host sees a
// time-out. ASCII frames whose CPU character is no digit count as such.
//
// One session belongs to one thread at a time (the server runs each on its
// connection's strand); the memory behind it is shared and locked.
#ifndef TALVEN_SIM_CONTROLLER_SESSION_H
#define TALVEN_SIM_CONTROLLER_SESSION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/controller_memory.h"

namespace talven::sim {

// Picks frames by their number on the session (1 for the first frame
// addressed to CPU 1..4): every Nth frame, or the Nth only, or both.
struct FrameSelector {
    uint32_t every = 0;
    uint32_t at = 0;
    bool selects(uint64_t frame) const { return (every != 0 && frame % every == 0) || (at != 0 && frame == at); }
};

enum class DisconnectMode : uint8_t {
    AfterAnswer,      // the Nth answer goes out, then the line closes
    InsteadOfAnswer,  // the line closes with the Nth frame unanswered
    MidAnswer,        // the first half of the Nth answer goes out, then the line closes
};

// Faults for tests and demos, each off by default. When several hit one
// frame they apply in this order: error answer (the frame is not executed),
// wrong CPU, garbage, drop, disconnect; delay and split shape what is left.
struct FaultConfig {
    uint32_t delayMs = 0;             // wait this long before answering ...
    FrameSelector delayFrames{1, 0};  // ... the frames selected here
    FrameSelector drop;               // no answer
    FrameSelector garbage;            // garbage bytes before, or instead of, the answer
    std::vector<uint8_t> garbageBytes{'~', 'G', 'A', 'R', 'B', 'A', 'G', 'E', '~'};
    bool garbageReplacesAnswer = false;
    FrameSelector split;  // the answer in splitPieces writes ...
    uint32_t splitPieces = 2;
    uint32_t splitPauseMs = 20;  // ... with this pause between them
    FrameSelector wrongCpu;      // ASCII answers name the next CPU (4 wraps to 1); binary answers carry no CPU
    FrameSelector errorAnswer;   // answered with this error, not executed
    uint8_t errorCode = code::kBusy;
    uint8_t errorDetail = 0x00;
    uint32_t disconnectAfter = 0;  // frame number of the disconnect, 0 never
    DisconnectMode disconnectMode = DisconnectMode::AfterAnswer;
};

// The answer to one frame, and how to send it. bytes is valid only during
// the call that hands it over.
struct Reply {
    const uint8_t *bytes = nullptr;
    size_t size = 0;          // 0: nothing to send (dropped, or closed instead)
    uint64_t frame = 0;       // the frame's number on the session
    uint32_t delayMs = 0;     // before the first byte
    uint32_t pieces = 1;      // writes to cut the answer into
    uint32_t pauseMs = 0;     // between pieces
    bool disconnect = false;  // close the line once the bytes are out
};

class ControllerSession {
public:
    using ReplySink = std::function<void(const Reply &)>;

    explicit ControllerSession(ControllerMemory &memory, FaultConfig faults = {});

    // Takes received bytes and calls sink once for every complete frame
    // addressed to CPU 1..4, in order. Incomplete frames wait for the next
    // call. After a disconnect the session takes nothing more.
    void feed(const uint8_t *data, size_t size, const ReplySink &sink);

    // The same, with every answer's bytes appended to one vector; delays,
    // pauses and pieces are left to the caller.
    std::vector<uint8_t> feed(const uint8_t *data, size_t size);

    uint64_t framesReceived() const { return frames_; }
    bool disconnected() const { return disconnected_; }
    size_t bytesWaiting() const { return pending_.size(); }

private:
    size_t process(const uint8_t *data, size_t size, const ReplySink &sink);
    void answerAscii(const uint8_t *frame, size_t size);
    void answerBinary(const uint8_t *frame, size_t size);
    void asciiError(int cpu, ControllerError error);
    void binaryError(uint8_t command, ControllerError error);
    void respond(int cpu, bool ascii, const ReplySink &sink);

    ControllerMemory &memory_;
    FaultConfig faults_;
    std::vector<uint8_t> pending_;  // bytes of a frame not yet complete
    std::vector<uint8_t> answer_;   // the answer being built, reused
    std::vector<uint8_t> bits_;     // the bits of one transfer, 0 or 1 each
    std::vector<uint16_t> words_;   // the words of one transfer
    uint64_t frames_ = 0;
    bool skippingLine_ = false;  // after an overlong ASCII frame, up to its CR LF
    bool disconnected_ = false;
};

}  // namespace talven::sim

#endif
