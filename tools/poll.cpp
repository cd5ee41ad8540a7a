// `talven poll`: reads a set of element ranges at a fixed rate.
//
// Cycle k starts at start + k x interval, so the rate does not drift with
// the time the reads take; a cycle that overruns its slot makes the next
// one start at the next free slot, and the slots in between are counted as
// skipped. A range that fails is counted and shown, and polling goes on;
// so does a start that fails (the port, the connection, the unit's probe),
// tried again at each cycle until it succeeds. The exit code is that of
// the last failure of any cycle, 0 when every read succeeded.
//
// On a terminal the table is redrawn in place, values that changed since
// the last cycle marked with "*"; otherwise every cycle prints plain lines
// (or CSV rows, or one JSON object per line: JSON lines, which `jq -s`
// turns into one array).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "tools/commands.h"

namespace talven::tool {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> stopRequested{false};

void onStopSignal(int) { stopRequested.store(true); }

struct RangeState {
    ElementRange range;
    std::vector<ElementValue> values;  // last good values
    std::vector<bool> changed;
    bool everRead = false;
    bool ok = false;
    unsigned errors = 0;
    double responseMs = 0;
    std::string failure;
    Exit failureCode = Exit::OK;
};

std::string utcNow() {
    std::timespec now;
    std::timespec_get(&now, TIME_UTC);
    std::tm parts;
    gmtime_r(&now.tv_sec, &parts);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000);
    return text;
}

std::string milliseconds(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", ms);
    return text;
}

void readRange(Session &session, RangeState &state) {
    auto began = Clock::now();
    try {
        std::vector<uint16_t> values = session.read(state.range);
        std::vector<ElementValue> named = namedValues(session, state.range, values);
        state.changed.assign(named.size(), false);
        if (state.everRead)
            for (std::size_t i = 0; i < named.size(); ++i) state.changed[i] = named[i].value != state.values[i].value;
        state.values = std::move(named);
        state.everRead = true;
        state.ok = true;
        state.failure.clear();
    } catch (const Failure &failure) {
        state.ok = false;
        ++state.errors;
        state.failure = failure.what();
        state.failureCode = failure.code();
        state.changed.assign(state.values.size(), false);
    }
    state.responseMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

std::string liveScreen(Session &session, const PollOptions &options, const std::vector<RangeState> &states, int cycle,
                       unsigned skipped) {
    std::ostringstream text;
    text << "polling " << session.portName() << ", unit \"" << session.options().unit << "\", every "
         << options.intervalMs << " ms: cycle " << cycle;
    if (options.cycles) text << " of " << options.cycles;
    text << ", " << skipped << " skipped; * changed" << (options.cycles ? "" : "; Ctrl-C stops") << "\n\n";

    TextTable summary({"range", "status", "errors", "response"});
    for (const RangeState &state : states)
        summary.add({state.range.text, state.ok ? "ok" : "error", std::to_string(state.errors),
                     milliseconds(state.responseMs)});
    text << summary.render();
    for (const RangeState &state : states)
        if (!state.ok) text << "  " << state.failure << "\n";
    text << "\n";

    const Display display = session.options().display;
    std::vector<std::string> header = elementHeader(display);
    header.push_back("");
    TextTable elements(header);
    for (const RangeState &state : states) {
        if (!state.everRead) {
            std::vector<std::string> cells(header.size(), "");
            cells[0] = state.range.text;
            cells[1] = "-";
            elements.add(cells);
            continue;
        }
        for (std::size_t i = 0; i < state.values.size(); ++i) {
            std::vector<std::string> cells = elementCells(state.values[i], display);
            cells.push_back(state.changed[i] ? "*" : "");
            elements.add(cells);
        }
    }
    text << elements.render();
    return text.str();
}

void plainLines(std::ostream &out, const std::vector<RangeState> &states, int cycle, double startedMs,
                Display display) {
    char head[64];
    std::snprintf(head, sizeof head, "cycle %d  +%.0f ms", cycle, startedMs);
    for (const RangeState &state : states) {
        out << head << "  " << state.range.text << "  ";
        if (!state.ok) {
            out << "error " << state.errors << "  " << state.failure << "\n";
            continue;
        }
        out << "ok  " << milliseconds(state.responseMs);
        for (std::size_t i = 0; i < state.values.size(); ++i)
            out << "  " << state.values[i].element << '=' << valueText(state.values[i], display)
                << (state.changed[i] ? "*" : "");
        out << "\n";
    }
}

void csvRows(std::ostream &out, const std::vector<RangeState> &states, int cycle, double startedMs,
             const std::string &time) {
    char started[32];
    std::snprintf(started, sizeof started, "%.1f", startedMs);
    for (const RangeState &state : states) {
        char response[32];
        std::snprintf(response, sizeof response, "%.3f", state.responseMs);
        std::string lead = std::to_string(cycle) + "," + time + "," + started + "," + csvField(state.range.text) + ",";
        if (!state.ok) {
            out << lead << ",,,,,,error," << response << ',' << csvField(state.failure) << "\n";
            continue;
        }
        for (std::size_t i = 0; i < state.values.size(); ++i) {
            const ElementValue &v = state.values[i];
            out << lead << csvField(v.element) << ',' << v.wire << ',' << v.value << ',';
            if (!v.bit)
                out << hexText(v.value) << ',' << signedValue(v.value);
            else
                out << ',';
            out << ',' << (state.changed[i] ? 1 : 0) << ",ok," << response << ",\n";
        }
    }
}

Json cycleJson(const std::vector<RangeState> &states, int cycle, double scheduledMs, double startedMs, unsigned skipped,
               const std::string &time) {
    Json document;
    document["cycle"] = cycle;
    document["time"] = time;
    document["scheduled_ms"] = scheduledMs;
    document["started_ms"] = startedMs;
    document["skipped"] = skipped;
    Json ranges = Json::array();
    for (const RangeState &state : states) {
        Json item;
        item["range"] = state.range.text;
        item["ok"] = state.ok;
        item["errors"] = state.errors;
        item["response_ms"] = state.responseMs;
        if (!state.ok) {
            item["error"] = {{"message", state.failure}, {"exit", static_cast<int>(state.failureCode)}};
        } else {
            Json elements = Json::array();
            for (std::size_t i = 0; i < state.values.size(); ++i) {
                Json element = elementJson(state.values[i]);
                element["changed"] = static_cast<bool>(state.changed[i]);
                elements.push_back(element);
            }
            item["elements"] = elements;
        }
        ranges.push_back(item);
    }
    document["ranges"] = ranges;
    return document;
}

// Connects if not yet connected. A start that fails (no line, no
// connection, a failed probe) fails every range of the cycle, and the next
// cycle tries again; only a usage error ends the poll.
bool connectOrMark(Session &session, std::vector<RangeState> &states) {
    if (session.connected()) return true;
    try {
        session.connect();
        return true;
    } catch (const Failure &failure) {
        if (failure.code() == Exit::USAGE) throw;
        for (RangeState &state : states) {
            state.ok = false;
            ++state.errors;
            state.failure = failure.what();
            state.failureCode = failure.code();
            state.responseMs = 0;
            state.changed.assign(state.values.size(), false);
        }
        return false;
    }
}

// Sleeps until `when`, waking early when a stop is asked for.
bool waitUntil(Clock::time_point when) {
    while (!stopRequested.load()) {
        auto now = Clock::now();
        if (now >= when) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, std::chrono::milliseconds(50)));
    }
    return false;
}

}  // namespace

Exit runPoll(Session &session, Format format, const PollOptions &options) {
    if (options.elements.empty()) throw Failure(Exit::USAGE, "poll needs at least one range, such as D100:8");
    std::vector<RangeState> states;
    for (const std::string &text : options.elements) {
        RangeState state;
        state.range = rangeOf(session, text, 0);
        states.push_back(state);
    }

    stopRequested.store(false);
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);

    // Live redraw only where nothing else writes to the same screen.
    bool live = format == Format::TABLE && ::isatty(STDOUT_FILENO) && !session.options().trace;
    if (format == Format::CSV)
        std::cout << "cycle,time,started_ms,range,element,wire,value,hex,signed,changed,status,response_ms,error\n";

    const auto interval = std::chrono::milliseconds(options.intervalMs);
    const auto start = Clock::now();
    std::size_t shownLines = 0;
    unsigned skipped = 0;
    long slot = 0;
    Exit outcome = Exit::OK;
    for (int cycle = 1; options.cycles == 0 || cycle <= options.cycles; ++cycle) {
        auto scheduled = start + slot * interval;
        if (!waitUntil(scheduled)) break;
        double scheduledMs = std::chrono::duration<double, std::milli>(scheduled - start).count();
        double startedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::string time = utcNow();
        if (connectOrMark(session, states)) {
            for (RangeState &state : states) readRange(session, state);
        }
        for (const RangeState &state : states)
            if (!state.ok) outcome = state.failureCode;
        switch (format) {
        case Format::TABLE:
            if (live) {
                std::string screen = liveScreen(session, options, states, cycle, skipped);
                // Back to the first line of the last drawing, then clear below.
                if (shownLines) std::cout << "\x1b[" << shownLines << "F\x1b[J";
                std::cout << screen;
                shownLines = static_cast<std::size_t>(std::count(screen.begin(), screen.end(), '\n'));
            } else {
                plainLines(std::cout, states, cycle, startedMs, session.options().display);
            }
            break;
        case Format::CSV: csvRows(std::cout, states, cycle, startedMs, time); break;
        case Format::JSON:
            std::cout << cycleJson(states, cycle, scheduledMs, startedMs, skipped, time).dump() << '\n';
            break;
        }
        std::cout.flush();

        // The next slot that has not begun yet.
        long next = slot + 1;
        long reached = static_cast<long>((Clock::now() - start) / interval);
        if (reached >= next) {
            skipped += static_cast<unsigned>(reached + 1 - next);
            next = reached + 1;
        }
        slot = next;
    }
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return outcome;
}

}  // namespace talven::tool
