/*
 * Turns a stream of bytes into answered commands. feed() keeps an unfinished tail between calls,
 * and process() cuts the stream into frames, telling ASCII from binary by the first byte. A frame
 * for CPU 1 to 4 is counted, then either run against the shared memory or given a configured
 * error. The answer is built in answer_, where respond() applies the configured faults before
 * handing it to the sink. The steps share that buffer and the frame counter, so two threads must
 * not enter one session at once.
 */
#include "sim/controller_session.h"

#include <algorithm>
#include <string_view>

namespace talven::sim {

namespace {

// Longest ASCII frame the controller takes, terminator not counted: a bit
// write of 999 bits with a two-letter area is 1016 characters.
constexpr size_t kMaxAsciiFrame = 1024;
// Longest binary length field: a bit write of 999 bits.
constexpr uint32_t kMaxBinaryLength = 8 + kMaxBitsPerCommand;

constexpr uint8_t kBinaryRead = 0x11;
constexpr uint8_t kBinaryBitWrite = 0x02;
constexpr uint8_t kBinaryWordWrite = 0x12;
constexpr uint8_t kAnswerFlag = 0x80;

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
bool isCpu(int cpu) { return cpu >= kFirstCpu && cpu <= kLastCpu; }
bool isBinaryCommand(uint8_t c) { return c == kBinaryRead || c == kBinaryBitWrite || c == kBinaryWordWrite; }

int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // the controller takes upper-case digits only
}

// The detail field is one byte, so offsets past 255 are reported as 255.
uint8_t detailAt(size_t offset) { return static_cast<uint8_t>(std::min<size_t>(offset, 0xFF)); }

void putHex(std::vector<uint8_t> &out, uint32_t value, size_t digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    const size_t at = out.size();
    out.resize(at + digits);
    // Fills from the right, padding with zeros: 0x3 in two digits is "03".
    for (size_t k = 0; k < digits; ++k)
        out[at + digits - 1 - k] = static_cast<uint8_t>(kDigits[(value >> (4 * k)) & 0xF]);
}

// Lowest index i, 1 <= i <= limit, of a CR followed by LF in data.
const uint8_t *findTerminator(const uint8_t *data, size_t size, size_t limit) {
    // Stopping at size - 2 keeps data[i + 1] inside the buffer; with fewer than two bytes, last is
    // 0 and the loop does not run.
    const size_t last = std::min(limit, size < 2 ? 0 : size - 2);
    for (size_t i = 1; i <= last; ++i)
        if (data[i] == '\r' && data[i + 1] == '\n') return data + i;
    return nullptr;
}

}  // namespace

ControllerSession::ControllerSession(ControllerMemory &memory, FaultConfig faults)
    : memory_(memory), faults_(std::move(faults)) {
    answer_.reserve(2 * kMaxAsciiFrame);
    bits_.reserve(kMaxBitsPerCommand);
    words_.reserve(kMaxWordsPerCommand);
}

// The sink runs inside process(), which is still reading data or pending_, so it must not feed
// this session again.
void ControllerSession::feed(const uint8_t *data, size_t size, const ReplySink &sink) {
    if (disconnected_ || size == 0) return;
    if (pending_.empty()) {
        // The usual case, a whole frame per read: no copy.
        const size_t used = process(data, size, sink);
        pending_.assign(data + used, data + size);
    } else {
        pending_.insert(pending_.end(), data, data + size);
        const size_t used = process(pending_.data(), pending_.size(), sink);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    if (disconnected_) pending_.clear();
}

std::vector<uint8_t> ControllerSession::feed(const uint8_t *data, size_t size) {
    std::vector<uint8_t> out;
    // A reply's bytes lie in answer_, which the next frame overwrites, so they are copied at once.
    // Delays, splits and the disconnect flag are not passed on.
    feed(data, size, [&out](const Reply &r) { out.insert(out.end(), r.bytes, r.bytes + r.size); });
    return out;
}

// Returns how many bytes are used up. Unless the session has disconnected, the rest is an
// unfinished piece that the caller must present again with more data behind it.
size_t ControllerSession::process(const uint8_t *data, size_t size, const ReplySink &sink) {
    size_t pos = 0;
    while (pos < size && !disconnected_) {
        const uint8_t *at = data + pos;
        const size_t avail = size - pos;

        // Kept across calls, because the CR LF that ends an overlong line may arrive much later.
        if (skippingLine_) {
            size_t i = 0;
            while (i + 1 < avail && !(at[i] == '\r' && at[i + 1] == '\n')) ++i;
            if (i + 1 < avail) {
                pos += i + 2;
                skippingLine_ = false;
                continue;
            }
            // A CR at the end may meet its LF in the next piece.
            pos = at[avail - 1] == '\r' ? size - 1 : size;
            break;
        }

        if (at[0] == '0') {
            const uint8_t *cr = findTerminator(at, avail, kMaxAsciiFrame);
            if (cr) {
                const size_t length = static_cast<size_t>(cr - at);
                // In a frame of one character at[1] is already the CR, so there is no CPU to read.
                const int cpu = length >= 2 ? at[1] - '0' : -1;
                if (isCpu(cpu)) {
                    // Counted before the fault selectors look, so the first frame is number 1.
                    // Frames for other CPUs are skipped without an answer and do not count.
                    ++frames_;
                    // A selected error takes the place of the command, so a write answered this
                    // way does not reach the memory.
                    if (faults_.errorAnswer.selects(frames_))
                        asciiError(cpu, {faults_.errorCode, faults_.errorDetail});
                    else
                        answerAscii(at, length);
                    respond(cpu, true, sink);
                }
                pos += length + 2;
                continue;
            }
            // The latest allowed CR is at index 1024 with its LF at 1025, so the search is only
            // conclusive with 1026 bytes.
            if (avail < kMaxAsciiFrame + 2) break;  // the terminator may still come
            // No terminator where one must be: the controller's buffer is
            // full. It answers once and drops everything up to the next CR LF.
            const int cpu = at[1] - '0';
            if (isCpu(cpu)) {
                ++frames_;
                asciiError(cpu, {code::kFrameTooLong, 0x00});
                respond(cpu, true, sink);
            }
            skippingLine_ = true;
            pos += 1;
            continue;
        }

        if (isBinaryCommand(at[0])) {
            if (avail < 4) break;
            // The length covers what follows these four bytes, high byte first: 03 EF is 1007, the
            // longest accepted.
            const uint32_t length = (uint32_t{at[2]} << 8) | at[3];
            const int cpu = at[1];
            if (length > kMaxBinaryLength) {
                // Longer than any command: more likely line noise than a
                // frame, so only the header is dropped and the search for
                // the next frame starts right after it.
                if (isCpu(cpu)) {
                    ++frames_;
                    binaryError(at[0], {code::kFrameTooLong, 0x00});
                    respond(cpu, false, sink);
                }
                pos += 4;
                continue;
            }
            // A frame for another CPU is also awaited and skipped whole, so its data bytes are not
            // mistaken for new frames.
            const size_t total = 4 + length;
            if (avail < total) break;
            if (isCpu(cpu)) {
                ++frames_;
                if (faults_.errorAnswer.selects(frames_))
                    binaryError(at[0], {faults_.errorCode, faults_.errorDetail});
                else
                    answerBinary(at, total);
                respond(cpu, false, sink);
            }
            pos += total;
            continue;
        }

        ++pos;  // cannot begin a frame: line noise, dropped
    }
    return pos;
}

void ControllerSession::asciiError(int cpu, ControllerError error) {
    answer_.clear();
    answer_.push_back('1');
    answer_.push_back(static_cast<uint8_t>('0' + cpu));
    answer_.push_back('E');
    answer_.push_back('R');
    putHex(answer_, error.code, 2);
    putHex(answer_, error.detail, 2);
    answer_.push_back('\r');
    answer_.push_back('\n');
}

void ControllerSession::binaryError(uint8_t command, ControllerError error) {
    // The second byte is 0 in a good answer and the error code here. The next two give the data
    // length, here 1 for the detail byte.
    answer_.assign({static_cast<uint8_t>(command | kAnswerFlag), error.code, 0x00, 0x01, error.detail});
}

// Parses left to right with p as the cursor and touches the memory only once the whole frame is
// well formed. "01WRDD00100,02" asks CPU 1 for two words from D100 and is answered with "11OK",
// eight hex digits and CR LF. The caller guarantees a valid CPU digit at f[1]; n leaves out the
// terminator.
void ControllerSession::answerAscii(const uint8_t *f, size_t n) {
    const int cpu = f[1] - '0';
    auto fail = [&](uint8_t c, size_t offset) { asciiError(cpu, {c, detailAt(offset)}); };

    size_t p = 2;
    if (n < p + 3) return fail(code::kMalformed, n);
    const std::string_view command(reinterpret_cast<const char *>(f + p), 3);
    bool bitAccess, write;
    if (command == "BRD")
        bitAccess = true, write = false;
    else if (command == "WRD")
        bitAccess = false, write = false;
    else if (command == "BWR")
        bitAccess = true, write = true;
    else if (command == "WWR")
        bitAccess = false, write = true;
    else
        return fail(code::kUnknownCommand, 0);
    p += 3;

    // The area name runs up to the first digit of the address.
    size_t nameEnd = p;
    while (nameEnd < n && !isDigit(f[nameEnd])) ++nameEnd;
    // An empty name finds no area. If no digit follows a valid name, nameEnd is n and number()
    // fails there.
    const AreaInfo *area = findArea(std::string_view(reinterpret_cast<const char *>(f + p), nameEnd - p));
    if (!area) return fail(code::kUnknownArea, 0);
    p = nameEnd;

    // Reads exactly the given number of digits. On a fault p stays on the offending character, so
    // its offset can be reported.
    auto number = [&](int digits, uint32_t &value) {
        value = 0;
        for (int k = 0; k < digits; ++k, ++p) {
            if (p >= n || !isDigit(f[p])) return false;
            value = value * 10 + (f[p] - '0');
        }
        return true;
    };
    auto comma = [&]() {
        if (p >= n || f[p] != ',') return false;
        ++p;
        return true;
    };

    uint32_t address, count;
    // The field widths cap the count at 999 bits or 99 words. Five address digits reach 99999,
    // which can lie past the area; checkTransfer refuses that later.
    if (!number(5, address) || !comma() || !number(bitAccess ? 3 : 2, count)) return fail(code::kMalformed, p);

    if (write) {
        if (!comma()) return fail(code::kMalformed, p);
        if (bitAccess) {
            bits_.resize(count);
            // Data that ends early is malformed, while a wrong character within it is bad data;
            // both report the position.
            for (uint32_t i = 0; i < count; ++i, ++p) {
                if (p >= n) return fail(code::kMalformed, p);
                if (f[p] != '0' && f[p] != '1') return fail(code::kBadData, p);
                bits_[i] = f[p] == '1';
            }
        } else {
            words_.resize(count);
            for (uint32_t w = 0; w < count; ++w) {
                uint32_t value = 0;
                for (int k = 0; k < 4; ++k, ++p) {
                    if (p >= n) return fail(code::kMalformed, p);
                    const int digit = hexValue(f[p]);
                    if (digit < 0) return fail(code::kBadData, p);
                    value = value * 16 + static_cast<uint32_t>(digit);
                }
                words_[w] = static_cast<uint16_t>(value);
            }
        }
    }
    // Refuses leftovers, such as data after the count of a read, before the memory is touched.
    if (p != n) return fail(code::kMalformed, p);

    ControllerError error;
    if (write)
        error = bitAccess ? memory_.writeBits(cpu, *area, address, count, bits_.data())
                          : memory_.writeWords(cpu, *area, address, count, words_.data());
    else if (bitAccess) {
        // The memory writes count elements into the buffer, so it must have that size before the
        // call.
        bits_.resize(count);
        error = memory_.readBits(cpu, *area, address, count, bits_.data());
    } else {
        words_.resize(count);
        error = memory_.readWords(cpu, *area, address, count, words_.data());
    }
    if (error) return asciiError(cpu, error);

    answer_.clear();
    answer_.push_back('1');
    answer_.push_back(static_cast<uint8_t>('0' + cpu));
    answer_.push_back('O');
    answer_.push_back('K');
    if (!write && bitAccess)
        for (uint32_t i = 0; i < count; ++i) answer_.push_back(bits_[i] ? '1' : '0');
    if (!write && !bitAccess)
        for (uint32_t w = 0; w < count; ++w) putHex(answer_, words_[w], 4);
    answer_.push_back('\r');
    answer_.push_back('\n');
}

// Fields come high byte first: device code in bytes 4 and 5, address in 6 to 9, count in 10 and
// 11, data from 12. The bytes 11 01 00 08 00 04 00 00 00 64 00 02 read two words from D100 of CPU
// 1. The order of the checks decides which error a frame with several faults gets.
void ControllerSession::answerBinary(const uint8_t *f, size_t n) {
    const uint8_t command = f[0];
    const int cpu = f[1];
    const uint32_t length = static_cast<uint32_t>(n - 4);
    // Offset 2, the length field, is where a frame of the wrong size is wrong.
    const ControllerError badLength{code::kMalformed, 0x02};
    // Must come before the fields are read, because a shorter frame does not reach byte 11.
    if (length < 8) return binaryError(command, badLength);

    const uint16_t deviceCode = static_cast<uint16_t>((f[4] << 8) | f[5]);
    const uint32_t address = (uint32_t{f[6]} << 24) | (uint32_t{f[7]} << 16) | (uint32_t{f[8]} << 8) | f[9];
    const uint32_t count = (uint32_t{f[10]} << 8) | f[11];
    const AreaInfo *area = findAreaByCode(deviceCode);
    if (!area) return binaryError(command, {code::kUnknownArea, 0x00});

    // Ties the data size to the count, so the loops below cannot run past the frame. A write of 3
    // words needs a length of 8 + 6 = 14.
    const uint32_t expected = command == kBinaryRead ? 8 : command == kBinaryBitWrite ? 8 + count : 8 + 2 * count;
    if (length != expected) return binaryError(command, badLength);

    const uint8_t *data = f + 12;
    if (command == kBinaryBitWrite) {
        for (uint32_t i = 0; i < count; ++i)
            if (data[i] > 1) return binaryError(command, {code::kBadData, detailAt(12 + i)});
    }

    // A read is a read of 16-bit words whatever the area: the binary
    // framing has no bit read.
    const Access access = command == kBinaryBitWrite ? Access::Bit : Access::Word;
    // Tested before words_ is resized, since the count field of a read can say 65535. The limit of
    // 127 words also lets dataBytes, at most 254, fit its single byte.
    if (ControllerError e = checkTransfer(*area, access, address, count)) return binaryError(command, e);

    if (command != kBinaryRead) {
        if (area->binaryWrite == BinaryWritePolicy::Refused) return binaryError(command, {code::kWriteRefused, 0x00});
        if (command == kBinaryWordWrite) {
            words_.resize(count);
            for (uint32_t w = 0; w < count; ++w) {
                words_[w] = static_cast<uint16_t>((data[2 * w] << 8) | data[2 * w + 1]);
                // Words from 0x8000 up are negative as signed 16-bit values. Nothing has been
                // written yet, so one such word refuses the whole transfer.
                if (area->binaryWrite == BinaryWritePolicy::NonNegativeWords && words_[w] >= 0x8000)
                    return binaryError(command, {code::kWriteRefused, 0x01});
            }
        }
    }

    ControllerError error;
    if (command == kBinaryRead) {
        words_.resize(count);
        error = memory_.readWords(cpu, *area, address, count, words_.data());
    } else if (command == kBinaryBitWrite) {
        error = memory_.writeBits(cpu, *area, address, count, data);
    } else {
        error = memory_.writeWords(cpu, *area, address, count, words_.data());
    }
    if (error) return binaryError(command, error);

    const uint32_t dataBytes = command == kBinaryRead ? 2 * count : 0;
    answer_.assign({static_cast<uint8_t>(command | kAnswerFlag), 0x00, 0x00, static_cast<uint8_t>(dataBytes)});
    if (command == kBinaryRead)
        for (uint32_t w = 0; w < count; ++w) {
            answer_.push_back(static_cast<uint8_t>(words_[w] >> 8));
            answer_.push_back(static_cast<uint8_t>(words_[w]));
        }
}

// Faults are applied in a fixed order: the CPU digit is changed while it is still at answer_[1],
// before garbage moves or replaces it, and a drop follows so that it removes the garbage too. The
// sink is called even with an empty answer, since the reply can still carry a disconnect or a
// delay.
void ControllerSession::respond(int cpu, bool ascii, const ReplySink &sink) {
    const uint64_t n = frames_;
    // Picks the next CPU, wrapping round: 1 becomes 2 and 4 becomes 1.
    if (ascii && faults_.wrongCpu.selects(n)) answer_[1] = static_cast<uint8_t>('0' + cpu % kCpuCount + 1);
    if (faults_.garbage.selects(n)) {
        if (faults_.garbageReplacesAnswer)
            answer_.assign(faults_.garbageBytes.begin(), faults_.garbageBytes.end());
        else
            answer_.insert(answer_.begin(), faults_.garbageBytes.begin(), faults_.garbageBytes.end());
    }
    if (faults_.drop.selects(n)) answer_.clear();

    Reply reply;
    reply.frame = n;
    if (faults_.disconnectAfter != 0 && n == faults_.disconnectAfter) {
        if (faults_.disconnectMode == DisconnectMode::InsteadOfAnswer) answer_.clear();
        // Keeps the first half, rounded down; an answer that was dropped stays empty.
        if (faults_.disconnectMode == DisconnectMode::MidAnswer) answer_.resize(answer_.size() / 2);
        reply.disconnect = true;
        // Ends the loop in process() after this reply and makes later feed() calls return at once.
        disconnected_ = true;
    }
    if (faults_.delayMs != 0 && faults_.delayFrames.selects(n)) reply.delayMs = faults_.delayMs;
    if (faults_.splitPieces > 1 && faults_.split.selects(n)) {
        reply.pieces = faults_.splitPieces;
        reply.pauseMs = faults_.splitPauseMs;
    }
    // Taken last, because the edits above can move the buffer. The pointer holds only until the
    // next frame is answered, so a sink that sends later must copy the bytes.
    reply.bytes = answer_.data();
    reply.size = answer_.size();
    sink(reply);
}

}  // namespace talven::sim
