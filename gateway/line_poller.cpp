/*
 * Schedules and carries out the requests of one line. The thread in run() opens the port, binds
 * units, and works through due groups, sending queued writes ahead of each read. Other threads
 * hand over work through writes_ and stopping_, both guarded by mutex_, and read the two atomic
 * counters. Results go to the observer unfiltered, and to the tag topics when TagState returns a
 * payload.
 */
#include "gateway/line_poller.h"

#include <algorithm>

#include "console/console.h"
#include "gateway/log.h"

namespace talven::gateway {
namespace {

using Clock = std::chrono::steady_clock;
// Shortest time between two attempts to open the port or bind missing units, and the longest sleep
// of a line without groups.
constexpr auto REOPEN_PERIOD = std::chrono::seconds(1);

// Gives {"ok":true} or {"error":"...","ok":false}. The gateway searches this text for "ok":false,
// so it has to stay compact.
std::string resultPayload(bool ok, const std::string &error) {
    nlohmann::json payload;
    payload["ok"] = ok;
    if (!ok) payload["error"] = error;
    return payload.dump();
}

int16_t unitsOn(const GatewayConfig &config, std::size_t line) {
    return static_cast<int16_t>(std::count_if(config.units.begin(), config.units.end(),
                                              [line](const UnitConfig &u) { return u.line == line; }));
}

}  // namespace

LinePoller::LinePoller(hostkit::Host &host, const GatewayConfig &config, std::size_t line, std::string portName,
                       const std::vector<TagElements> &elements, Publish publish, console::Console *console)
    : config_(config), line_(config.lines[line]), elements_(elements), publish_(std::move(publish)),
      prefix_("talven/" + config.id + "/"),
      port_(host, std::move(portName), unitsOn(config, line), config.lines[line].timeoutMs), console_(console),
      lineIndex_(static_cast<int>(line)) {
    // Before the port can open, because LinePort attaches the trace while opening.
    port_.observe(console, lineIndex_);
    std::vector<int16_t> slotOfUnit(config.units.size(), -1);
    for (std::size_t u = 0; u < config.units.size(); ++u)
        if (config.units[u].line == line) {
            slotOfUnit[u] = static_cast<int16_t>(units_.size());
            units_.push_back(u);
            ascii_.push_back(asciiFramingOf(config.units[u].address));
        }
    unitIndex_.assign(units_.size(), -1);

    // Cast before multiplying, so the product is computed in 64 bits.
    const auto refresh = std::chrono::milliseconds(static_cast<int64_t>(config.refreshS) * 1000);
    std::vector<std::vector<PlannedTag>> byGroup(config.groups.size());
    slotOfTag_.assign(config.tags.size(), -1);
    states_.resize(config.tags.size());
    for (std::size_t t = 0; t < config.tags.size(); ++t) {
        const TagConfig &tag = config.tags[t];
        int16_t slot = slotOfUnit[tag.unit];
        // A tag of another line keeps slot -1 and a null state; neither may be used here.
        if (slot < 0) continue;
        slotOfTag_[t] = slot;
        states_[t] = std::make_unique<TagState>(tag, elements[t].asArray, refresh);
        byGroup[tag.group].push_back({t, slot, elements[t]});
    }
    auto limit = [this](int16_t slot, bool bits) { return AddressBook::readLimit(ascii_[slot], bits); };
    for (std::size_t g = 0; g < byGroup.size(); ++g) {
        if (byGroup[g].empty()) continue;
        Group group;
        group.interval = std::chrono::milliseconds(config.groups[g].intervalMs);
        // Groups without tags on this line are left out, so the position in groups_ can differ
        // from the configuration index the console expects.
        group.index = static_cast<int>(g);
        group.reads = planReads(byGroup[g], limit);
        groups_.push_back(std::move(group));
    }
}

LinePoller::~LinePoller() { stop(); }

void LinePoller::start() {
    thread_ = std::thread([this] { run(); });
}

// The flag is set under the mutex so that the waiting thread cannot miss it. The port is closed
// after the join, when no request can be using it. A second call finds nothing to join.
void LinePoller::stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    port_.close();
}

// Returns without waiting for the line. The tag must belong to this line, since doWrite() uses its
// slot as an index unchecked.
void LinePoller::queueWrite(std::size_t tag, std::vector<uint16_t> words, WriteDone done) {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        writes_.push_back({tag, std::move(words), std::move(done)});
    }
    wake_.notify_all();
}

// No payload means there is nothing to publish. Tag values are retained, so a later subscriber
// gets the last one; write results are not.
void LinePoller::publishTag(std::size_t tag, const std::optional<std::string> &payload) {
    if (payload) publish_(prefix_ + config_.tags[tag].name, *payload, true);
}

bool LinePoller::ensureOpen() {
    std::string why;
    if (!port_.isOpen() && !port_.open(&why)) {
        // Logged only when the reason changes, so a line that stays down does not fill the log at
        // each attempt. Success clears the reason, and the same failure is logged again next time.
        if (why != lineProblem_) log("line " + line_.name + ": " + why);
        if (console_) console_->lineState(lineIndex_, "down: " + why);
        lineProblem_ = why;
        for (Group &group : groups_)
            for (const PlannedRead &read : group.reads) markBad(read, why);
        return false;
    }
    // Binds just the units still missing. One that fails does not hold back the others: the line
    // counts as open, and that unit's reads are marked bad.
    for (std::size_t slot = 0; slot < units_.size(); ++slot) {
        if (unitIndex_[slot] >= 0) continue;
        int16_t index = -1;
        if (port_.openUnit(config_.units[units_[slot]].address, &index, &why))
            unitIndex_[slot] = index;
        else
            log("line " + line_.name + ": " + why);
    }
    lineProblem_.clear();
    return true;
}

// The observer hears of each failure, while the topic gets only what TagState decides to return.
void LinePoller::markBad(const PlannedRead &read, const std::string &error) {
    auto ts = TagState::Wall::now();
    auto now = Clock::now();
    for (const PlannedRead::Part &part : read.parts) {
        if (observer_) observer_(part.tag, nullptr, error, ts);
        publishTag(part.tag, states_[part.tag]->bad(error, ts, now));
    }
}

void LinePoller::doRead(const PlannedRead &read) {
    int16_t unit = unitIndex_[static_cast<std::size_t>(read.unitSlot)];
    std::string why;
    // Counts attempts, including those for a unit that is not bound.
    reads_.fetch_add(1, std::memory_order_relaxed);
    if (unit < 0) {
        markBad(read, "the unit is not open");
        return;
    }
    if (!port_.read(unit, read.range, &values_, &why)) {
        markBad(read, why);
        return;
    }
    auto ts = TagState::Wall::now();
    auto now = Clock::now();
    for (const PlannedRead::Part &part : read.parts) {
        const TagElements &e = elements_[part.tag];
        const uint16_t *words = values_.data() + part.offset;
        uint16_t bit;
        // For a tag that is one bit of a word, the bit is moved to position 0 and decoded as a
        // word of its own: bit 3 of 0x0028 gives 1, bit 4 gives 0.
        if (e.bitOfWord >= 0) {
            bit = static_cast<uint16_t>((words[0] >> e.bitOfWord) & 1);
            words = &bit;
        }
        const TagConfig &tag = config_.tags[part.tag];
        TagValues values = decodeWords(tag, words, e.values);
        if (observer_) observer_(part.tag, &values, std::string(), ts);
        publishTag(part.tag, states_[part.tag]->good(values, ts, now));
    }
}

void LinePoller::doWrite(const Write &write) {
    const TagElements &e = elements_[write.tag];
    int16_t unit = unitIndex_[static_cast<std::size_t>(slotOfTag_[write.tag])];
    std::string why;
    bool ok;
    if (unit < 0) {
        why = "the unit is not open";
        ok = false;
    } else {
        ok = port_.write(unit, e.write, write.words, &why);
    }
    publish_(prefix_ + config_.tags[write.tag].name + "/set/result", resultPayload(ok, why), false);
    if (write.done) write.done(ok, why);
}

// Takes one write at a time and sends it with the mutex released, so queueWrite() never waits for
// the line. Once stopping_ is set, the rest stays unsent.
void LinePoller::doPendingWrites() {
    for (;;) {
        Write write;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (writes_.empty() || stopping_) return;
            write = std::move(writes_.front());
            writes_.pop_front();
        }
        doWrite(write);
    }
}

void LinePoller::runCycle(Group &group) {
    for (const PlannedRead &read : group.reads) {
        doPendingWrites();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_) return;
        }
        doRead(read);
    }
}

void LinePoller::run() {
    Clock::time_point start = Clock::now();
    for (Group &group : groups_) group.due = start;
    Clock::time_point nextOpen = start;
    bool open = false;
    for (;;) {
        // Once the port has opened, `open` stays true; later calls of ensureOpen() are for units
        // only.
        if (!open && Clock::now() >= nextOpen) {
            open = ensureOpen();
            nextOpen = Clock::now() + REOPEN_PERIOD;
        } else if (open) {
            // Units whose binding failed are tried again as time goes by.
            if (Clock::now() >= nextOpen && std::find(unitIndex_.begin(), unitIndex_.end(), -1) != unitIndex_.end()) {
                ensureOpen();
                nextOpen = Clock::now() + REOPEN_PERIOD;
            }
        }
        Group *next = nullptr;
        for (Group &group : groups_)
            if (!next || group.due < next->due) next = &group;
        // Sleeps until the earliest due group, or until the next opening attempt if that is
        // sooner. A queued write or a stop ends the wait early.
        Clock::time_point wakeAt = next ? next->due : Clock::now() + REOPEN_PERIOD;
        if (!open) wakeAt = std::min(wakeAt, nextOpen);
        {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait_until(hold, wakeAt, [this] { return stopping_ || !writes_.empty(); });
            if (stopping_) return;
        }
        // A write while the port cannot open fails at once with the reason.
        doPendingWrites();
        // Woken by a write or for an opening attempt, not for a cycle, so the times are worked out
        // again.
        if (!next || Clock::now() < next->due) continue;

        Clock::time_point now = Clock::now();
        // Started after the following cycle was due: this one is skipped.
        while (next->due + next->interval <= now) {
            next->due += next->interval;
            skipped_.fetch_add(1, std::memory_order_relaxed);
            if (console_) console_->groupCycle(next->index, true);
        }
        if (open) runCycle(*next);
        if (open && console_) console_->groupCycle(next->index, false);
        // Advances even while the line is down, so no backlog waits when it opens. Adding to `due`
        // and not to `now` keeps the rate from drifting.
        next->due += next->interval;
    }
}

}  // namespace talven::gateway
