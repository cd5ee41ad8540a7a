// What a frame on a line says, for the frame view: the fields of a command
// frame (framing, CPU, command, area, wire address, count, data) or of an
// answer (CPU, end code, data), read from the bytes alone. Nothing here is
// trusted: a frame that does not parse says why in `problem`.
#ifndef TALVEN_CONSOLE_FRAME_DECODE_H
#define TALVEN_CONSOLE_FRAME_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace talven::console {

struct DecodedFrame {
    std::string framing;   // "ASCII" or "binary"
    bool answer = false;   // an answer (from the controller) or a command
    int cpu = -1;          // -1: not in the frame (binary answers)
    std::string command;   // "word read", "bit write", ...; "answer" for answers
    std::string area;      // mnemonic ("D", "TU"); binary: from the device code
    int64_t address = -1;  // wire address as the frame carries it
    int count = -1;        // count field as the frame carries it
    std::string result;    // answers: "OK" or "error 02, detail 00"
    std::string data;      // words in hex, bits as 0/1, separated by spaces
    std::string problem;   // empty when the frame parsed
};

// `ascii` is the line's framing as the trace's length word tells it; the
// first byte decides whether it is a command or an answer. An answer names
// no request; `request`, the command frame sent before it on the line (one
// request is on the wire at a time), fills in what it answers.
DecodedFrame decodeFrame(const uint8_t *bytes, std::size_t length, bool ascii, const DecodedFrame *request = nullptr);

}  // namespace talven::console

#endif
