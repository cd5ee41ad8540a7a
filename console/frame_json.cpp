/*
 * Builds the JSON object for one logged frame. The stored request head is decoded first, because
 * the answer's own decoding takes command, area, address and count from it. Raw bytes and times go
 * out for each record, the decoded fields only where there is something to decode.
 */
#include "console/console_impl.h"

#include <cstdio>

#include "console/frame_decode.h"

namespace talven::console {

using nlohmann::json;

namespace {

std::string hexBytes(const uint8_t *bytes, std::size_t length) {
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < length; ++i) {
        // The longest output, a space and two digits, fills the four characters with its
        // terminator. The bytes 0x01 0xAB give "01 AB".
        std::snprintf(pair, sizeof pair, i ? " %02X" : "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

}  // namespace

json frameJson(const FrameRecord &record) {
    DecodedFrame request;
    if (record.requestLength > 0) request = decodeFrame(record.request, record.requestLength, record.ascii);
    DecodedFrame decoded =
        decodeFrame(record.bytes, record.length, record.ascii, record.requestLength > 0 ? &request : nullptr);
    if (record.length == 0 && record.requestLength > 0) {
        // A time-out before any byte came: what went unanswered.
        decoded = request;
        decoded.command = "no answer to " + request.command;
    }
    json fields = {{"framing", decoded.framing}, {"answer", decoded.answer}, {"command", decoded.command}};
    // From here on, fields still at -1 or empty are left out, so the reader sees only what the
    // frame told.
    if (decoded.cpu >= 0) fields["cpu"] = decoded.cpu;
    if (!decoded.area.empty()) fields["area"] = decoded.area;
    if (decoded.address >= 0) fields["address"] = decoded.address;
    if (decoded.count >= 0) fields["count"] = decoded.count;
    if (!decoded.result.empty()) fields["result"] = decoded.result;
    if (!decoded.data.empty()) fields["data"] = decoded.data;
    if (!decoded.problem.empty()) fields["problem"] = decoded.problem;
    json out = {{"seq", record.sequence},
                {"time", rfc3339(record.time)},
                {"event", frameEventName(record.event)},
                {"length", record.length},
                {"hex", hexBytes(record.bytes, record.length)}};
    // A negative value means nothing was measured. 12500000 ns goes out as 12.5.
    if (record.roundTripNs >= 0) out["round_trip_ms"] = static_cast<double>(record.roundTripNs) / 1e6;
    // Channel set-up records keep their bytes in "hex" but are not presented as a protocol frame.
    if ((record.length > 0 || record.requestLength > 0) && record.event != FrameEvent::INIT_CHANNEL)
        out["decoded"] = fields;
    return out;
}

}  // namespace talven::console
