/*
 * Turns the raw bytes of one frame into a DecodedFrame for display. decodeFrame() picks one of
 * four parsers from the framing and the first byte, and each parser fills the caller's
 * DecodedFrame as it moves through the frame. A parser that meets something it cannot read sets
 * `problem`, and the fields found up to then stay filled. An answer does not say what it answers,
 * so decodeFrame() copies that from the request when it has one.
 */
#include "console/frame_decode.h"

#include <cstdio>

#include "sim/controller_memory.h"

namespace talven::console {

namespace {

std::string hexWord(unsigned value) {
    char text[8];
    // The mask keeps the text to four digits, which with the terminator fits the buffer.
    std::snprintf(text, sizeof text, "%04X", value & 0xFFFFu);
    return text;
}

std::string hexByte(unsigned value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

// Strips the CR LF that ends an ASCII frame on the wire, if present.
std::size_t asciiLength(const uint8_t *bytes, std::size_t length) {
    while (length > 0 && (bytes[length - 1] == '\r' || bytes[length - 1] == '\n')) --length;
    return length;
}

bool allDigits(const uint8_t *bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] < '0' || bytes[i] > '9') return false;
    return true;
}

// Callers check the bytes with allDigits() first and pass at most five, so neither stray
// characters nor overflow can occur here.
int64_t decimal(const uint8_t *bytes, std::size_t count) {
    int64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value * 10 + (bytes[i] - '0');
    return value;
}

// Groups of `width` characters separated by spaces.
std::string grouped(const uint8_t *bytes, std::size_t count, std::size_t width) {
    // A width of 0 means no spaces. With a width of 4, "12AB0003" becomes "12AB 0003".
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && width > 0 && i % width == 0) text += ' ';
        const char c = static_cast<char>(bytes[i]);
        // Bytes outside printable ASCII show as dots. Those from 0x80 up fail one of the two
        // comparisons whether char is signed or not.
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

// Walks the frame with the index i, testing the remaining length before each read. For
// "01WRDD00100,02" the CPU is 1, the command "WRD", the area "D" from index 5, the address 100
// from index 6 and the count 2 after the comma at index 11; i then equals n, as it must for a
// read.
void decodeAsciiCommand(const uint8_t *f, std::size_t n, DecodedFrame *out) {
    // "0" CPU CMD AREA ADDRESS(5) "," COUNT ["," DATA]
    if (n < 2) return void(out->problem = "too short for a command");
    // Set before the next length check, so that a frame of two to four bytes still shows its CPU.
    // A character that is no digit leaves it at -1.
    out->cpu = (f[1] >= '0' && f[1] <= '9') ? f[1] - '0' : -1;
    if (n < 5) return void(out->problem = "too short for a command");
    const std::string command(reinterpret_cast<const char *>(f + 2), 3);
    // Bit commands carry a count of three digits and data without grouping, word commands two
    // digits and groups of four.
    const bool bits = command[0] == 'B';
    if (command == "WRD")
        out->command = "word read";
    else if (command == "BRD")
        out->command = "bit read";
    else if (command == "WWR")
        out->command = "word write";
    else if (command == "BWR")
        out->command = "bit write";
    else
        return void(out->problem = "unknown command \"" + command + "\"");
    std::size_t i = 5;
    while (i < n && f[i] >= 'A' && f[i] <= 'Z') out->area += static_cast<char>(f[i++]);
    if (out->area.empty()) return void(out->problem = "no area");
    // The length test comes first, so allDigits() does not read past the end of a short frame.
    if (i + 5 > n || !allDigits(f + i, 5)) return void(out->problem = "address is not five digits");
    out->address = decimal(f + i, 5);
    i += 5;
    const std::size_t countDigits = bits ? 3 : 2;
    if (i >= n || f[i] != ',' || i + 1 + countDigits > n || !allDigits(f + i + 1, countDigits))
        return void(out->problem = "count field missing");
    out->count = static_cast<int>(decimal(f + i + 1, countDigits));
    i += 1 + countDigits;
    if (out->command.find("write") != std::string::npos) {
        if (i >= n || f[i] != ',') return void(out->problem = "write without data");
        out->data = grouped(f + i + 1, n - i - 1, bits ? 0 : 4);
    } else if (i != n) {
        // Only noted: the fields already read stay valid for display.
        out->problem = "bytes after the count";
    }
}

// The answer does not tell whether its data are words or bits, so the caller passes `bits` from
// the request.
void decodeAsciiAnswer(const uint8_t *f, std::size_t n, bool bits, DecodedFrame *out) {
    // "1" CPU ("OK" DATA | "ER" CODE DETAIL)
    out->answer = true;
    out->command = "answer";
    if (n < 4) return void(out->problem = "too short for an answer");
    out->cpu = (f[1] >= '0' && f[1] <= '9') ? f[1] - '0' : -1;
    if (f[2] == 'O' && f[3] == 'K') {
        out->result = "OK";
        // Word data comes in groups of four hex digits, bit data as 0/1.
        out->data = grouped(f + 4, n - 4, bits ? 0 : 4);
    } else if (f[2] == 'E' && f[3] == 'R') {
        out->result = "error";
        // The result stays at plain "error" when the code is cut off. A full "11ER0200" gives
        // "error 02, detail 00".
        if (n < 8) return void(out->problem = "error answer without code and detail");
        out->result = "error " + std::string(reinterpret_cast<const char *>(f + 4), 2) + ", detail " +
                      std::string(reinterpret_cast<const char *>(f + 6), 2);
    } else {
        out->problem = "neither OK nor ER";
    }
}

// Most significant byte first: 0x01 0x2C gives 300. The result holds four bytes, the most a caller
// asks for.
uint32_t bigEndian(const uint8_t *bytes, std::size_t count) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// Needs at least one byte, which decodeFrame() ensures. The command is named before the header's
// length is checked, so a truncated frame still shows what it was meant to be.
void decodeBinaryCommand(const uint8_t *f, std::size_t n, DecodedFrame *out) {
    // command, CPU, length(2), device code(2), address(4), count(2), data
    switch (f[0]) {
    case 0x11: out->command = "read"; break;
    case 0x02: out->command = "bit write"; break;
    case 0x12: out->command = "word write"; break;
    default: return void(out->problem = "unknown command byte " + hexByte(f[0]));
    }
    if (n < 12) return void(out->problem = "header shorter than 12 bytes");
    out->cpu = f[1];
    const uint32_t length = bigEndian(f + 2, 2);
    const auto code = static_cast<uint16_t>(bigEndian(f + 4, 2));
    const sim::AreaInfo *area = sim::findAreaByCode(code);
    // A device code that the table does not have is shown in hex instead of failing the frame.
    out->area = area ? area->mnemonic : "device " + hexWord(code);
    out->address = bigEndian(f + 6, 4);
    out->count = static_cast<int>(bigEndian(f + 10, 2));
    // The length field leaves out the first four bytes. A write of two words is 12 + 4 = 16 bytes
    // long and carries 12. On a mismatch the data are still decoded from the bytes present.
    if (length + 4 != n) out->problem = "length field says " + std::to_string(length + 4) + " bytes";
    std::string data;
    if (f[0] == 0x12) {
        // An odd byte at the end is not a whole word and is left out.
        for (std::size_t i = 12; i + 1 < n; i += 2) data += (data.empty() ? "" : " ") + hexWord(bigEndian(f + i, 2));
    } else if (f[0] == 0x02) {
        // One byte per bit here; anything but zero counts as 1.
        for (std::size_t i = 12; i < n; ++i) data += f[i] ? '1' : '0';
    }
    out->data = data;
}

// The frame has no CPU field, so `cpu` stays at -1.
void decodeBinaryAnswer(const uint8_t *f, std::size_t n, DecodedFrame *out) {
    // answer command, end code, -, count of bytes after the header, data | detail
    out->answer = true;
    out->command = "answer";
    if (n < 4) return void(out->problem = "shorter than the 4-byte header");
    if (f[1] == 0) {
        out->result = "OK";
        std::string data;
        for (std::size_t i = 4; i + 1 < n; i += 2) data += (data.empty() ? "" : " ") + hexWord(bigEndian(f + i, 2));
        out->data = data;
    } else {
        // The detail byte may be absent, hence the length test before f[4] is read.
        out->result = "error " + hexByte(f[1]) + (n > 4 ? ", detail " + hexByte(f[4]) : std::string());
    }
    // An answer with two words has 8 bytes, and its length byte says 4.
    if (static_cast<std::size_t>(f[3]) + 4 != n)
        out->problem = "length byte says " + std::to_string(f[3] + 4) + " bytes";
}

}  // namespace

DecodedFrame decodeFrame(const uint8_t *bytes, std::size_t length, bool ascii, const DecodedFrame *request) {
    DecodedFrame out;
    out.framing = ascii ? "ASCII" : "binary";
    if (length == 0) {
        out.problem = "no bytes";
        return out;
    }
    if (ascii) {
        const std::size_t n = asciiLength(bytes, length);
        if (n == 0)
            out.problem = "no bytes before CR LF";
        else if (bytes[0] == '0')
            decodeAsciiCommand(bytes, n, &out);
        else if (bytes[0] == '1')
            decodeAsciiAnswer(bytes, n, request && request->command == "bit read", &out);
        else
            out.problem = "starts with neither 0 nor 1";
    } else if (bytes[0] & 0x80) {
        decodeBinaryAnswer(bytes, length, &out);
    } else {
        decodeBinaryCommand(bytes, length, &out);
    }
    // A request whose command was not recognised has an empty name and adds nothing. The CPU is
    // not copied: it stays what the answer itself says.
    if (out.answer && request && !request->answer && !request->command.empty()) {
        out.command = "answer to " + request->command;
        out.area = request->area;
        out.address = request->address;
        out.count = request->count;
    }
    return out;
}

}  // namespace talven::console
