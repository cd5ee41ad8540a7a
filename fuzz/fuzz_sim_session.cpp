// The simulator's frame parser: whatever bytes a client sends, the session
// answers each frame once, numbered in order, with an answer of the
// controller's shape; it holds back no more than one frame's bytes; and
// it answers the same whether the bytes come at once or in any pieces.
//
// Input:
//   byte 0    the faults of both sessions:
//             bit 0    error answer on every 3rd frame
//             bit 1    wrong CPU on every 2nd frame
//             bit 2    garbage on every 4th frame, bit 3 instead of the answer
//             bit 4    no answer to every 5th frame
//             bit 5    disconnect at frame 1 + (byte 1 mod 16), in the mode
//                      of bits 6-7: 0 after the answer, 1 instead of it,
//                      2 mid-answer, 3 after the answer
//   bytes 1-4 the sizes of the pieces the second session is fed, cycled:
//             1 + the byte
//   then the bytes the client sends.
//
// Both sessions keep their memories from one input to the next (clearing
// 10 MB per input would cost most of the run); they start each input
// equal, since every earlier input made the same writes to both. The
// parser's path never depends on the values it reads.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "sim/controller_memory.h"
#include "sim/controller_session.h"

namespace sim = talven::sim;

namespace {

enum { HEADER_BYTES = 5 };
// The most a session may hold back: an ASCII frame that may still find its
// CR LF within 1024 characters.
const size_t MAX_WAITING = 1024 + 1;

[[noreturn]] void fail(const char *what, unsigned long long value = 0) {
    fprintf(stderr, "fuzz invariant broken: %s (%llu)\n", what, value);
    abort();
}

struct Answer {
    std::vector<uint8_t> bytes;
    uint64_t frame;
    uint32_t delayMs;
    uint32_t pieces;
    bool disconnect;
    bool operator==(const Answer &o) const {
        return bytes == o.bytes && frame == o.frame && delayMs == o.delayMs && pieces == o.pieces &&
               disconnect == o.disconnect;
    }
};

sim::FaultConfig faultsOf(const uint8_t *h) {
    sim::FaultConfig f;
    if (h[0] & 0x01) f.errorAnswer.every = 3;
    if (h[0] & 0x02) f.wrongCpu.every = 2;
    if (h[0] & 0x04) f.garbage.every = 4;
    f.garbageReplacesAnswer = (h[0] & 0x08) != 0;
    if (h[0] & 0x10) f.drop.every = 5;
    if (h[0] & 0x20) {
        f.disconnectAfter = 1u + h[1] % 16u;
        const sim::DisconnectMode modes[4] = {sim::DisconnectMode::AfterAnswer, sim::DisconnectMode::InsteadOfAnswer,
                                              sim::DisconnectMode::MidAnswer, sim::DisconnectMode::AfterAnswer};
        f.disconnectMode = modes[h[0] >> 6];
    }
    return f;
}

bool isUpperHex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// "1", CPU, then "OK" and data, or "ER" and four hex digits; CR LF.
bool isAsciiAnswer(const std::vector<uint8_t> &a) {
    const size_t n = a.size();
    if (n < 6 || a[0] != '1' || a[1] < '1' || a[1] > '4' || a[n - 2] != '\r' || a[n - 1] != '\n') return false;
    if (a[2] == 'E' && a[3] == 'R')
        return n == 10 && isUpperHex(a[4]) && isUpperHex(a[5]) && isUpperHex(a[6]) && isUpperHex(a[7]);
    if (a[2] != 'O' || a[3] != 'K') return false;
    for (size_t i = 4; i + 2 < n; ++i)
        if (!isUpperHex(a[i])) return false;
    return true;
}

// Command with bit 7 set, end code, 0, the number of bytes that follow; an
// error carries one detail byte.
bool isBinaryAnswer(const std::vector<uint8_t> &a) {
    if (a.size() < 4 || (a[0] != 0x91 && a[0] != 0x82 && a[0] != 0x92) || a[2] != 0) return false;
    if (a[3] != a.size() - 4) return false;
    return a[1] == 0 ? a[0] == 0x91 || a.size() == 4 : a.size() == 5;
}

class Client {
public:
    Client(sim::ControllerMemory &memory, const sim::FaultConfig &faults) : session_(memory, faults) {}

    void feed(const uint8_t *bytes, size_t size) {
        session_.feed(bytes, size, [this](const sim::Reply &r) { take(r); });
        if (session_.bytesWaiting() > MAX_WAITING) fail("bytes held back", session_.bytesWaiting());
        if (session_.disconnected() && session_.bytesWaiting() != 0) fail("bytes held after the disconnect");
    }

    const std::vector<Answer> &answers() const { return answers_; }
    const sim::ControllerSession &session() const { return session_; }

private:
    void take(const sim::Reply &r) {
        if (!answers_.empty() && answers_.back().disconnect) fail("an answer after the disconnect");
        if (r.frame != answers_.size() + 1) fail("frame numbers out of order", r.frame);
        if (r.size != 0 && r.bytes == nullptr) fail("answer bytes missing");
        answers_.push_back(
            Answer{std::vector<uint8_t>(r.bytes, r.bytes + r.size), r.frame, r.delayMs, r.pieces, r.disconnect});
    }

    sim::ControllerSession session_;
    std::vector<Answer> answers_;
};

// Answers that no fault reshaped have the controller's form.
void checkShapes(const std::vector<Answer> &answers, const sim::FaultConfig &faults) {
    for (const Answer &a : answers) {
        if (faults.garbage.selects(a.frame) || faults.drop.selects(a.frame) || a.disconnect) continue;
        if (!isAsciiAnswer(a.bytes) && !isBinaryAnswer(a.bytes)) fail("an answer of no known form", a.frame);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < HEADER_BYTES) return 0;
    static sim::ControllerMemory *wholeMemory = new sim::ControllerMemory;
    static sim::ControllerMemory *piecesMemory = new sim::ControllerMemory;
    const sim::FaultConfig faults = faultsOf(data);
    const uint8_t *bytes = data + HEADER_BYTES;
    const size_t length = size - HEADER_BYTES;

    Client whole(*wholeMemory, faults);
    whole.feed(bytes, length);

    Client pieces(*piecesMemory, faults);
    for (size_t at = 0, k = 0; at < length; ++k) {
        size_t piece = 1u + data[1 + k % 4];
        if (piece > length - at) piece = length - at;
        pieces.feed(bytes + at, piece);
        at += piece;
    }

    if (whole.answers().size() != whole.session().framesReceived()) fail("frames without one answer each");
    if (pieces.answers() != whole.answers()) fail("pieces answered otherwise than the whole");
    checkShapes(whole.answers(), faults);
    return 0;
}
