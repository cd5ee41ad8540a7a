// Prints the one table of bench/run from what the run produced - the
// benchmark summaries (medians of each benchmark's repetitions) and the
// counts bench/run took with callgrind and strace, every line of the form
//   NAME<TAB>key=value<TAB>key=value ...
// - then what the counts are made of, the targets, met or not, and, given
// the files of an earlier run, the rows that moved since, old | new.
// Ratios compare medians measured side by side in the same run.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Values = std::map<std::string, std::string>;

// What one run produced, by benchmark name. The line named "run" holds the
// run's own facts (cores, date, commit).
class Results {
public:
    // Merges one file into what is already held, so a benchmark's summary line and its count lines
    // from other files end up under one name. A key given twice keeps the value read last. A path
    // that cannot be opened yields no lines and adds nothing.
    void load(const std::string &path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name, field;
            // The text before the first tab is the benchmark's name. Blank lines and lines that
            // start with a tab have no name and are skipped, so the empty name never becomes a
            // key.
            if (!std::getline(fields, name, '\t') || name.empty()) continue;
            // The entry is created here, before any field is read, so a line that holds just a
            // name already makes empty() false.
            Values &values = byName_[name];
            while (std::getline(fields, field, '\t')) {
                // Splitting at the first '=' lets a value contain further ones: "a=b=c" stores
                // "b=c" under "a". A field without '=' is dropped.
                const std::size_t equals = field.find('=');
                if (equals == std::string::npos) continue;
                values[field.substr(0, equals)] = field.substr(equals + 1);
                // rfind with position 0 is a prefix test. The colon belongs to the prefix, so
                // "ratio_q1:" and "ratio_q3:" do not set the flag; one "ratio:" field anywhere in
                // the run does.
                if (field.rfind("ratio:", 0) == 0) anyPaired_ = true;
            }
        }
    }
    // Tells main whether the files of an earlier run held anything, which chooses between the
    // table of moved rows and a note that there is nothing to compare with.
    bool empty() const { return byName_.empty(); }
    // Whether any ratio of this run was measured in paired rounds.
    bool anyPaired() const { return anyPaired_; }
    // Looks names up with find rather than operator[], so asking about a benchmark that was not
    // measured does not add it.
    bool has(const std::string &name, const std::string &key) const {
        auto found = byName_.find(name);
        return found != byName_.end() && found->second.count(key) != 0;
    }
    // NaN stands for "not measured" throughout: it passes through the arithmetic, format() prints
    // it as "-" and printTargets reports it as not measured. A stored value has to begin with a
    // number, since std::stod throws on other text.
    double number(const std::string &name, const std::string &key) const {
        return has(name, key) ? std::stod(byName_.at(name).at(key)) : NAN;
    }
    // A missing value and one stored as empty text both come back as an empty string; callers that
    // need to tell them apart ask has().
    std::string text(const std::string &name, const std::string &key) const {
        return has(name, key) ? byName_.at(name).at(key) : std::string();
    }
    double rate(const std::string &name) const { return number(name, "items_per_second"); }
    // `name`'s rate over `reference`'s: the median of the paired rounds'
    // ratios where the run measured the pair, else the ratio of the two
    // benchmarks' medians (a run without paired rounds).
    double ratio(const std::string &name, const std::string &reference) const {
        // A raw ping-pong or libmodbus row names itself as its reference. It shows 1.00× if it was
        // measured and "-" if not, with no division.
        if (name == reference) return has(name, "items_per_second") ? 1.0 : NAN;
        // The paired figure takes precedence over the medians. It is stored with the client under
        // the key "ratio:" plus the reference's full name, so a pair is found in one direction:
        // asking for the reference over the client falls through to the medians.
        if (paired(name, reference)) return number(name, "ratio:" + reference);
        // With medians of 95000 and 100000 requests per second this gives 0.95. A missing rate on
        // either side, or a reference rate of zero, gives NaN instead of an infinity.
        const double a = rate(name), b = rate(reference);
        return std::isnan(a) || std::isnan(b) || b == 0 ? NAN : a / b;
    }
    // Also decides in ratioCell whether a quartile range follows the ratio.
    bool paired(const std::string &name, const std::string &reference) const { return has(name, "ratio:" + reference); }
    // The paired ratio's interquartile range.
    double lowerQuartile(const std::string &name, const std::string &reference) const {
        return number(name, "ratio_q1:" + reference);
    }
    double upperQuartile(const std::string &name, const std::string &reference) const {
        return number(name, "ratio_q3:" + reference);
    }
    // A count out of a "name count, name count" detail; 0 when the detail
    // exists without it, NaN without a detail.
    double part(const std::string &name, const std::string &key, const std::string &part) const {
        // A missing detail must stay NaN and not become 0: the futex targets would otherwise count
        // as met for a run that never traced system calls.
        if (!has(name, key)) return NAN;
        std::istringstream items(text(name, key));
        std::string item;
        while (std::getline(items, item, ',')) {
            // Items after the first begin with the space that follows the comma; without trimming
            // it their names would not match.
            const std::size_t start = item.find_first_not_of(' ');
            if (start == std::string::npos) continue;
            item = item.substr(start);
            // The count follows the last space, so a name may contain spaces itself. In "read
            // 1.00, futex 0.02", asking for "futex" trims the second item, splits it before "0.02"
            // and returns 0.02. The name has to match whole, not as a prefix.
            const std::size_t space = item.rfind(' ');
            if (space != std::string::npos && item.substr(0, space) == part) return std::stod(item.substr(space + 1));
        }
        // The detail was recorded and does not list this part, which is taken as a true zero.
        return 0.0;
    }

private:
    // Outer key the benchmark's name, inner key the field's name. Values stay text until number()
    // or part() converts them.
    std::map<std::string, Values> byName_;
    bool anyPaired_ = false;
};

// The spec must take exactly one double. snprintf bounds the result to 47 characters, cutting off
// what is longer.
std::string format(double value, const char *spec) {
    if (std::isnan(value)) return "-";
    char out[48];
    std::snprintf(out, sizeof out, spec, value);
    return out;
}

// Division that keeps "unknown" unknown: a NaN on either side or a zero divisor gives NaN, so the
// target built on it reads "not measured".
double quotient(double a, double b) { return std::isnan(a) || std::isnan(b) || b == 0 ? NAN : a / b; }
std::string times(double value) { return format(value, "%.2f×"); }  // "-" when unknown

// A ratio cell: "0.93× (0.88-0.97)" with the paired rounds' interquartile
// range, the bare ratio where it is of two medians or a row's own reference.
std::string ratioCell(const Results &run, const std::string &name, const std::string &reference) {
    // The in-process rows have no raw reference, and binary, serial and in-process rows have no
    // libmodbus one; their cells show "-".
    if (reference.empty()) return "-";
    const std::string value = times(run.ratio(name, reference));
    if (!run.paired(name, reference)) return value;
    // A paired ratio of 0.93 with quartiles 0.88 and 0.97 becomes "0.93× (0.88-0.97)". A quartile
    // the run did not record prints as "-" inside the brackets.
    return value + " (" + format(run.lowerQuartile(name, reference), "%.2f") + "-" +
           format(run.upperQuartile(name, reference), "%.2f") + ")";
}

// Writes one Markdown table row. Cells are not escaped, so a '|' in one would split it into two
// columns.
void printRow(const std::vector<std::string> &cells) {
    std::string line = "|";
    for (const std::string &cell : cells) line += " " + cell + " |";
    std::printf("%s\n", line.c_str());
}

// The alignment string carries one letter per column, 'r' for right and anything else for the
// default. It has to be as long as the list of cells, or the separator line no longer fits the
// header.
void printHeader(const std::vector<std::string> &cells, const std::string &alignment) {
    printRow(cells);
    std::string line = "|";
    for (const char a : alignment) line += a == 'r' ? "---:|" : "---|";
    std::printf("%s\n", line.c_str());
}

// One row per benchmark. `name` is its summary name; `raw` the raw
// ping-pong it is compared with (same peer, line and number of
// connections), empty in process; `modbus` the libmodbus benchmark at the
// same parallelism, empty when there is none to compare with.
struct Row {
    // The client text is more than a label: talven() and synchronous() test its wording, so
    // rewording it changes which rows count towards the allocation target and which show a futex
    // figure.
    std::string group, client, peer, name, raw, modbus;
    bool talven() const { return client.rfind("TALVEN", 0) == 0; }
    bool synchronous() const { return client.find("synchronous") != std::string::npos; }
};

// These are the parts after "driver/" in the benchmark names. Both tableRows and the instruction
// target build their lookups from them, so a case added here enters both, and a misspelt one shows
// up as "-".
const char *const DRIVER_CASES[] = {"ascii_word_read",  "binary_word_read",  "ascii_bit_read",    "binary_bit_read",
                                    "ascii_word_write", "binary_word_write", "ascii_window_read", "binary_window_read"};
// Sets the rows of the parallel groups and the comparisons with libmodbus. The targets against raw
// ping-pong name their connection counts themselves, so a change here has to be carried over to
// them by hand.
const int PARALLEL[] = {1, 4, 16, 32};
// The loops copy these two into std::string before comparing, so "peer == SIMULATOR" compares text
// and not pointers.
const char *const RAW_SERVER = "raw server";
const char *const SIMULATOR = "simulator";

// Builds the rows in print order from name patterns alone, without looking at any results, so a
// benchmark that did not run still gets its row, filled with "-". The names must match those in
// the summary files letter for letter.
std::vector<Row> tableRows() {
    std::vector<Row> rows;
    for (const char *c : DRIVER_CASES)
        rows.push_back({"driver alone, in process", c, "port answering at once", std::string("driver/") + c, "", ""});
    // Text frames first, then binary. The libmodbus reference is left empty for binary, which
    // blanks that column.
    for (const bool binary : {false, true}) {
        const std::string framing = binary ? "_binary" : "";
        const std::string group = binary ? "one connection, binary" : "one connection";
        const std::string modbus = binary ? "" : "loopback/modbus_read";
        for (const std::string peer : {RAW_SERVER, SIMULATOR}) {
            // The peer's suffix comes before the framing's: the simulator with binary frames gives
            // "loopback/talven_sync_sim_binary".
            const std::string on = (peer == SIMULATOR ? "_sim" : "") + framing;
            const std::string raw = "loopback/raw_ping_pong" + on;
            rows.push_back({group, "raw ping-pong", peer, raw, raw, modbus});
            rows.push_back({group, "TALVEN synchronous read", peer, "loopback/talven_sync" + on, raw, modbus});
            rows.push_back(
                {group, "TALVEN chained from the completion", peer, "loopback/talven_chained" + on, raw, modbus});
        }
        // The libmodbus benchmark has a single peer and no framing variant, so its row is added
        // once, after both peers' rows. It is compared with the raw ping-pong on the raw server
        // and with itself.
        if (!binary)
            rows.push_back({group, "libmodbus client", "libmodbus server", modbus, "loopback/raw_ping_pong", modbus});
    }
    for (const int n : PARALLEL) {
        // In the parallel groups the connection count ends the name, after the peer's suffix, as
        // in "scale/talven_chained_sim/16".
        const std::string count = "/" + std::to_string(n);
        const std::string group = std::to_string(n) + (n == 1 ? " connection" : " connections") + " in parallel";
        const std::string modbus = "scale/modbus" + count;
        for (const std::string peer : {RAW_SERVER, SIMULATOR}) {
            const std::string on = peer == SIMULATOR ? "_sim" : "";
            const std::string raw = "scale/raw_ping_pong" + on + count;
            rows.push_back({group, "raw ping-pong", peer, raw, raw, modbus});
            rows.push_back(
                {group, "TALVEN synchronous read, a thread each", peer, "scale/talven_sync" + on + count, raw, modbus});
            rows.push_back({group, "TALVEN chained", peer, "scale/talven_chained" + on + count, raw, modbus});
        }
        // One libmodbus row per connection count serves as the reference for the rows of both
        // peers in the group.
        rows.push_back({group, "libmodbus client, a thread each", "libmodbus server", modbus,
                        "scale/raw_ping_pong" + count, modbus});
    }
    // The serial rows have no libmodbus counterpart, hence the empty last field of each.
    const std::string serial = "serial line (pseudo-terminal)";
    for (const std::string peer : {RAW_SERVER, SIMULATOR}) {
        const std::string on = peer == SIMULATOR ? "_sim" : "";
        const std::string raw = "serial/raw_ping_pong" + on;
        rows.push_back({serial, "raw ping-pong", peer, raw, raw, ""});
        rows.push_back({serial, "TALVEN synchronous read", peer, "serial/talven_sync" + on, raw, ""});
        rows.push_back({serial, "TALVEN chained from the completion", peer, "serial/talven_chained" + on, raw, ""});
    }
    return rows;
}

// The table's cells of one row from one run's results.
struct Cells {
    // Each is NaN where the run did not measure it or the row has no such reference.
    double requests, rawRatio, modbusRatio, syscalls, futex, sleeps, instructions, locks, allocations;
};

// Collects a row's figures in one place so that the main table and the comparison with an earlier
// run read the same keys. printMoved calls it twice, once with each run's results.
Cells cellsOf(const Results &run, const Row &r) {
    Cells c{};
    c.requests = run.rate(r.name);
    c.rawRatio = r.raw.empty() ? NAN : run.ratio(r.name, r.raw);
    c.modbusRatio = r.modbus.empty() ? NAN : run.ratio(r.name, r.modbus);
    c.syscalls = run.number(r.name, "syscalls_per_req");
    // Zero when the system calls were broken down and futex was not among them, NaN when there is
    // no breakdown.
    c.futex = run.part(r.name, "syscall_detail", "futex");
    c.sleeps = run.number(r.name, "sleeps_per_req");
    c.instructions = run.number(r.name, "instructions_per_req");
    c.locks = run.number(r.name, "locks_per_req");
    c.allocations = run.number(r.name, "allocs_per_req");
    return c;
}

// Gives "2.50" for a chained client without futex calls and "2.50 (0.12 futex)" with them. A
// synchronous client shows the bracket even at 0.00, and with "-" in it when there is no
// breakdown. If the total is unknown, the cell is just "-".
std::string syscallCell(const Row &r, const Cells &c) {
    std::string cell = format(c.syscalls, "%.2f");
    // The synchronous call's futex calls are its wait giving up the spin:
    // shown on their own.
    if (!std::isnan(c.syscalls) && (r.synchronous() || c.futex > 0)) cell += " (" + format(c.futex, "%.2f") + " futex)";
    return cell;
}

void printMainTable(const Results &run, const std::vector<Row> &rows) {
    printHeader({"benchmark", "client", "peer", "requests/s", "ns/request", "p50 µs", "p99 µs", "system calls/request",
                 "sleeps/request", "instructions/request", "lock acquisitions/request", "heap allocations/request",
                 "× raw ping-pong", "× libmodbus"},
                "lllrrrrrrrrrrr");
    for (const Row &r : rows) {
        const Cells c = cellsOf(run, r);
        std::string instructions = format(c.instructions, "%.0f");
        // Asked with has() so that rows without a separate runtime count get no bracket at all,
        // rather than one holding "-".
        if (run.has(r.name, "runtime_instructions_per_req"))
            instructions += " (" + format(run.number(r.name, "runtime_instructions_per_req"), "%.0f") + " runtime)";
        // An empty raw reference is what marks the driver-alone rows. The time per iteration is
        // shown for them and left as "-" for the rest, which have rates and latencies over a
        // connection.
        const bool inProcess = r.raw.empty();
        printRow({r.group, r.client, r.peer, format(c.requests, "%.0f"),
                  inProcess ? format(run.number(r.name, "ns_per_iteration"), "%.0f") : "-",
                  format(run.number(r.name, "p50_us"), "%.1f"), format(run.number(r.name, "p99_us"), "%.1f"),
                  syscallCell(r, c), format(c.sleeps, "%.2f"), instructions, format(c.locks, "%.2f"),
                  format(c.allocations, "%.3g"), ratioCell(run, r.name, r.raw), ratioCell(run, r.name, r.modbus)});
    }
}

// The outer loop runs over the kinds of detail, so all clients' figures of one kind stand
// together. Rows without that detail are left out instead of printed as "-".
void printDetails(const Results &run, const std::vector<Row> &rows) {
    struct Detail {
        const char *key, *what;
    };
    const Detail details[] = {{"syscall_detail", "system calls per request"},
                              {"layer_detail", "instructions per request by layer"},
                              {"instruction_detail", "instructions per request by object"},
                              {"lock_detail", "lock acquisitions per request by layer and call"}};
    std::printf("\n");
    for (const Detail &detail : details)
        for (const Row &r : rows) {
            const std::string items = run.text(r.name, detail.key);
            if (!items.empty())
                std::printf("- %s, %s (%s%s%s): %s\n", detail.what, r.client.c_str(), r.group.c_str(), ", ",
                            r.peer.c_str(), items.c_str());
        }
}

// How the × columns and the targets' ratios were taken, with the paired
// rounds' length, count and pinning from the run's own line.
void printRatioMethod(const Results &run) {
    // One paired ratio anywhere in the run is enough for the long explanation, which is why its
    // last sentence still covers ratios without brackets.
    if (!run.anyPaired()) {
        std::printf("\nRatios are of the two benchmarks' medians (this run has no paired rounds).\n");
        return;
    }
    // A fact the run's own line does not give appears as "?" in the sentence, so the text stays
    // readable.
    auto fact = [&run](const char *key) {
        const std::string value = run.text("run", key);
        return value.empty() ? std::string("?") : value;
    };
    // A missing entry and the word "off" both read as "not pinned"; any other text is printed as
    // the list of cores.
    const std::string pinning = run.text("run", "pinning");
    // The strings behind these c_str() calls are temporaries. They live until the whole printf
    // statement ends, so the call must stay one statement; keeping one of the pointers for later
    // would leave it dangling.
    std::printf(
        "\nHow each ratio (the × columns, the targets) is taken: the client and its reference - the raw ping-pong "
        "on the same peer and line, libmodbus at the same parallelism - run in turn in adjacent rounds of about "
        "%s ms each (a fixed number of requests, sized to that once), A B B A A B B A ..., %s rounds of each, "
        "taken in %s visits of every pair spread over the run; the ratio is the median of the ratios of each "
        "adjacent pair's rates, the interquartile range in brackets. A drift of the machine's speed over "
        "seconds moves both members of a pair alike and cancels, and a burst of other work meets only one "
        "visit's rounds; what is left in the brackets is the noise from one round to the next. Threads %s. No "
        "clock is read inside a round. A ratio without brackets is of the two benchmarks' medians.\n",
        fact("paired_round_ms").c_str(), fact("paired_pairs").c_str(), fact("paired_visits").c_str(),
        pinning.empty() || pinning == "off"
            ? "are not pinned"
            : ("of one-connection pairs are pinned (cores " + pinning +
               ": the measuring thread, the client's other threads, the peers' process)")
                  .c_str());
}

// Fixed text that reads nothing from the run, so it has to be edited whenever the way a column is
// measured changes. It is itself the printf format: a percent sign added to it must be doubled.
void printMethod() {
    std::printf(
        "\nHow each column is taken: requests/s (all connections together), ns and latencies are medians of "
        "repetitions run in shuffled order; instructions are callgrind's, system calls strace -c's, lock "
        "acquisitions callgrind's calls of the pthread lock functions (mutex lock, trylock and timed lock, "
        "read-write and spin locks, and the re-acquisition in a condition wait) and of TALVEN's own locks, which "
        "make no pthread call (the driver's port lock, the runtime's queue flag that every queue operation "
        "takes), each the difference of two run "
        "lengths divided by the requests between them, for the whole client process - for the driver alone, what "
        "runs inside Driver and its data event procedure, the in-process runtime's operations it calls included "
        "and shown in brackets. Layers: driver (libtalven), runtime (libtalven-hostrt, Asio inside), host kit "
        "(talven::hostkit in the executable), C library (libc and the dynamic loader), C++ library (libstdc++), "
        "libmodbus, and the benchmark's own loop; the client stack is every layer but the last. Chained clients "
        "read no clock while counted; the synchronous call's instructions are not counted, since its wait "
        "spins for as long as the answer takes and callgrind stretches that. TALVEN's system calls, "
        "instructions and locks are counted against a "
        "simulator that answers 1 ms late, so that tracing cannot change which of the client's threads meets the "
        "answer first; the synchronous call's futex calls are traced alone, against the fast peer, since its wait "
        "spins for about one round trip and a traced round trip is longer. Sleeps are the process's voluntary "
        "context switches per request in the untraced benchmark. Heap allocations are counted by an operator new "
        "replacement over the measured loop. A serial line is a pseudo-terminal pair: the runtime opens its slave "
        "side by path as it opens a serial device; the raw client writes and reads the same frames on another "
        "pair.\n");
}

// ---------------------------------------------------------------- targets

struct Check {
    // One target: its text, the measured figure (NaN if there is none) and the bound. atLeast
    // makes the limit a minimum, otherwise it is a maximum. The unit is printed after the figure
    // and must not be null, since printTargets looks at its first character.
    std::string target;
    double measured;
    double limit;
    bool atLeast;
    const char *unit;
};

// Works out each target's figure but judges none; printTargets does that. A benchmark that did not
// run leaves NaN in its check, so the list keeps its length and order whatever was measured.
std::vector<Check> targets(const Results &run, const std::vector<Row> &rows) {
    std::vector<Check> checks;
    auto ratioOf = [&run](const std::string &a, const std::string &b) { return run.ratio(a, b); };
    // The whole process's instructions less the benchmark's own loop: 980 in total with "benchmark
    // 120" in the layer detail leaves 860. Without a layer detail the result is NaN, so the loop's
    // cost is never charged to the client unnoticed.
    auto stackInstructions = [&run](const std::string &name) {
        return run.number(name, "instructions_per_req") - run.part(name, "layer_detail", "benchmark");
    };

    // The driver alone: its costliest request kind.
    double worst = NAN;
    // Starts empty and is filled together with worst, so the target's text names the case its
    // figure came from, or "-" if none was counted.
    std::string worstCase;
    for (const char *c : DRIVER_CASES) {
        const double instructions = run.number(std::string("driver/") + c, "instructions_per_req");
        // The isnan(worst) test lets the first measured case in, since any comparison with NaN is
        // false. On a tie the earlier case stays.
        if (!std::isnan(instructions) && (std::isnan(worst) || instructions > worst)) {
            worst = instructions;
            worstCase = c;
        }
    }
    checks.push_back({"driver alone ≤ 600 instructions/request, every request kind (costliest: " +
                          (worstCase.empty() ? std::string("-") : worstCase) + ")",
                      worst, 600, false, ""});

    // The whole client stack for a chained read.
    const double chainedStack = stackInstructions("loopback/talven_chained");
    const double modbusStack = stackInstructions("loopback/modbus_read");
    checks.push_back({"client stack ≤ 900 instructions/request, chained read", chainedStack, 900, false, ""});
    // Expressed as a ratio with limit 1: 860 against 1000 gives 0.86 and is met. If either stack
    // was not counted the quotient is NaN and the target is left unjudged.
    checks.push_back({"client stack below libmodbus' instructions/request (" + format(modbusStack, "%.0f") +
                          "), chained read: TALVEN ÷ libmodbus",
                      quotient(chainedStack, modbusStack), 1.0, false, "×"});
    checks.push_back({"client ≤ 3 system calls/request, chained read",
                      run.number("loopback/talven_chained", "syscalls_per_req"), 3.0, false, ""});
    checks.push_back({"client ≤ 4 lock acquisitions/request in all, chained read",
                      run.number("loopback/talven_chained", "locks_per_req"), 4.0, false, ""});

    // These one-connection targets use the names without "_binary", so the binary rows appear in
    // the table but are held to no target here.
    for (const std::string peer : {RAW_SERVER, SIMULATOR}) {
        const std::string on = peer == SIMULATOR ? "_sim" : "";
        const std::string raw = "loopback/raw_ping_pong" + on;
        checks.push_back({"chained ≥ 0.95× raw ping-pong, one connection (" + peer + ")",
                          ratioOf("loopback/talven_chained" + on, raw), 0.95, true, "×"});
        // Both peers are set against the same libmodbus benchmark, which has its own server; the
        // text therefore says which peer TALVEN was talking to.
        checks.push_back({"chained ≥ 1.3× libmodbus, one connection (TALVEN on the " + peer + ")",
                          ratioOf("loopback/talven_chained" + on, "loopback/modbus_read"), 1.3, true, "×"});
        checks.push_back({"synchronous ≥ 0.85× raw ping-pong, one connection (" + peer + ")",
                          ratioOf("loopback/talven_sync" + on, raw), 0.85, true, "×"});
    }
    // A breakdown that does not mention futex counts as 0 and meets this; a run without a
    // breakdown gives "not measured".
    checks.push_back({"synchronous: no futex call per request (≤ 0.01), one connection (raw server)",
                      run.part("loopback/talven_sync", "syscall_detail", "futex"), 0.01, false, ""});
    checks.push_back({"synchronous: no futex call per request (≤ 0.01), one connection (simulator)",
                      run.part("loopback/talven_sync_sim", "syscall_detail", "futex"), 0.01, false, ""});
    // Begins at four connections; a single one is covered by the 0.85× target above.
    for (const int n : {4, 16, 32})
        for (const std::string peer : {RAW_SERVER, SIMULATOR}) {
            const std::string on = peer == SIMULATOR ? "_sim" : "";
            const std::string count = "/" + std::to_string(n);
            checks.push_back({"synchronous, a thread each, ≥ 0.8× raw ping-pongs at " + std::to_string(n) +
                                  " connections (" + peer + ")",
                              ratioOf("scale/talven_sync" + on + count, "scale/raw_ping_pong" + on + count), 0.8, true,
                              "×"});
        }
    for (const std::string peer : {RAW_SERVER, SIMULATOR}) {
        const std::string on = peer == SIMULATOR ? "_sim" : "";
        checks.push_back({"32 chained ports ≥ 0.9× 32 raw ping-pongs (" + peer + ")",
                          ratioOf("scale/talven_chained" + on + "/32", "scale/raw_ping_pong" + on + "/32"), 0.9, true,
                          "×"});
    }
    // At every parallelism, a thread per libmodbus connection against as
    // many TALVEN ports.
    for (const int n : PARALLEL)
        for (const bool chained : {true, false})
            for (const std::string peer : {RAW_SERVER, SIMULATOR}) {
                // Four parallelisms, chained and synchronous, two peers: sixteen checks, each
                // against the libmodbus benchmark with the same connection count.
                const std::string on = peer == SIMULATOR ? "_sim" : "";
                const std::string count = "/" + std::to_string(n);
                checks.push_back(
                    {std::string(chained ? "chained" : "synchronous") + " ≥ 1.0× libmodbus at " + std::to_string(n) +
                         (n == 1 ? " connection" : " connections") + " (TALVEN on the " + peer + ")",
                     ratioOf(std::string(chained ? "scale/talven_chained" : "scale/talven_sync") + on + count,
                             "scale/modbus" + count),
                     1.0, true, "×"});
            }
    for (const std::string peer : {RAW_SERVER, SIMULATOR}) {
        const std::string on = peer == SIMULATOR ? "_sim" : "";
        for (const bool chained : {true, false})
            checks.push_back({std::string("serial line: ") + (chained ? "chained" : "synchronous") +
                                  " ≥ 0.9× raw pseudo-terminal ping-pong (" + peer + ")",
                              ratioOf(std::string(chained ? "serial/talven_chained" : "serial/talven_sync") + on,
                                      "serial/raw_ping_pong" + on),
                              0.9, true, "×"});
    }

    // The largest figure in each of two groups, so one allocating row is enough to miss the
    // target, where an average could hide it. Both start as NaN and stay so if no row was counted.
    double driverAllocations = NAN, stackAllocations = NAN;
    for (const Row &r : rows) {
        const double allocations = run.number(r.name, "allocs_per_req");
        if (std::isnan(allocations)) continue;
        // A reference, so the assignment below updates whichever of the two maxima the row belongs
        // to.
        double &worstSoFar = r.raw.empty() ? driverAllocations : stackAllocations;
        // Raw and libmodbus clients are left out of the stack's maximum. The test is limited to
        // rows with a raw reference because the driver-alone rows carry the case's name as client
        // and would fail talven() too.
        if (!r.raw.empty() && !r.talven()) continue;
        if (std::isnan(worstSoFar) || allocations > worstSoFar) worstSoFar = allocations;
    }
    checks.push_back({"zero heap allocations/request, driver", driverAllocations, 0.0, false, ""});
    checks.push_back({"zero heap allocations/request, driver + runtime + host kit", stackAllocations, 0.0, false, ""});
    return checks;
}

// Judges and prints each check, then totals them. Unmeasured checks count as neither met nor
// missed.
void printTargets(const std::vector<Check> &checks) {
    std::printf("\nTargets:\n\n");
    int met = 0, missed = 0;
    for (const Check &check : checks) {
        const bool known = !std::isnan(check.measured);
        // The small allowance keeps rounding in a computed count from missing a maximum, the zero
        // limits above all. The unrounded figure is what is judged: 0.948 against a minimum of
        // 0.95 prints as "0.95×" and is still missed.
        const bool ok = known && (check.atLeast ? check.measured >= check.limit : check.measured <= check.limit + 1e-9);
        // The conditional yields one of the two counters itself, not a copy, so the increment
        // lands in met or missed.
        if (known) ++(ok ? met : missed);
        std::printf("- %s: %s, %s\n", check.target.c_str(),
                    known
                        ? (format(check.measured, check.atLeast || *check.unit ? "%.2f" : "%.4g") + check.unit).c_str()
                        : "-",
                    known ? (ok ? "met" : "missed") : "not measured");
    }
    // A fixed reminder, not a Check, so the totals below leave it out.
    std::printf("- nothing of the driver's behaviour changed: the whole suite and the fuzz targets, ./run-tests "
                "(not measured here)\n");
    // The unmeasured count is what remains of the list. The sum is cast to match the unsigned size
    // and the %zu.
    std::printf("\n%d met, %d missed, %zu not measured.\n", met, missed,
                checks.size() - static_cast<std::size_t>(met + missed));
}

// ---------------------------------------------------------------- the run before

// What is known of a run: "DATE, N cores, COMMIT".
std::string runFacts(const std::string &date, const std::string &cores, const std::string &commit) {
    // With nothing known this reads "undated, ? cores"; the commit is appended only when there is
    // one.
    std::string facts = (date.empty() ? std::string("undated") : date) + ", " +
                        (cores.empty() ? std::string("? cores") : cores + " cores");
    if (!commit.empty()) facts += ", " + commit;
    return facts;
}

// A figure moved when it differs by more than run-to-run noise: by over
// `share` of the larger and by over `least` (rates by 15 %, ratios by 0.1,
// counts by 5 % and 0.05). A figure only one run has did not move.
bool moved(double before, double after, double share, double least) {
    if (std::isnan(before) || std::isnan(after)) return false;
    const double difference = std::fabs(after - before);
    // Both bounds must be exceeded. System calls going from 2.00 to 2.08 differ by more than 0.05
    // but by less than 5 % of 2.08 (0.104), so they did not move; from 2.00 to 2.20 they did.
    // Taking the larger of the two makes the answer the same in either direction.
    return difference > least && difference > share * std::max(std::fabs(before), std::fabs(after));
}

// With one side missing it prints, for example, "- → 1.05×"; the unit goes only after a figure
// that exists. With both missing a single "-" is enough.
std::string oldNew(double before, double after, const char *spec, const char *unit = "") {
    if (std::isnan(before) && std::isnan(after)) return "-";
    auto one = [spec, unit](double value) { return std::isnan(value) ? std::string("-") : format(value, spec) + unit; };
    return one(before) + " → " + one(after);
}

// The earlier run's date, cores and commit come from its own "run" line, while this run's arrive
// ready-made from the command line.
void printMoved(const Results &before, const Results &run, const std::vector<Row> &rows, const std::string &now) {
    std::printf("\nRows that moved since the previous run (%s) in this one (%s), previous → this:\n\n",
                runFacts(before.text("run", "date"), before.text("run", "cores"), before.text("run", "commit")).c_str(),
                now.c_str());
    printHeader({"benchmark", "client", "peer", "requests/s", "× raw ping-pong", "× libmodbus", "system calls/request",
                 "instructions/request", "lock acquisitions/request"},
                "lllrrrrrr");
    int shown = 0;
    for (const Row &r : rows) {
        const Cells a = cellsOf(before, r), b = cellsOf(run, r);
        // A row that exists only in the earlier run passes this test but is dropped further on,
        // because moved() is false when one figure is missing.
        if (std::isnan(a.requests) && std::isnan(a.instructions)) continue;  // new rows have no previous figure
        // One moved figure brings in the whole row, including the cells that stayed put. Rates and
        // ratios each use one of the two bounds, with the other set to 0; the counts use both.
        // Sleeps, futex calls and allocations are not compared.
        const bool any = moved(a.requests, b.requests, 0.15, 0) || moved(a.rawRatio, b.rawRatio, 0, 0.1) ||
                         moved(a.modbusRatio, b.modbusRatio, 0, 0.1) || moved(a.syscalls, b.syscalls, 0.05, 0.05) ||
                         moved(a.instructions, b.instructions, 0.05, 0.05) || moved(a.locks, b.locks, 0.05, 0.05);
        if (!any) continue;
        ++shown;
        printRow({r.group, r.client, r.peer, oldNew(a.requests, b.requests, "%.0f"),
                  oldNew(a.rawRatio, b.rawRatio, "%.2f", "×"), oldNew(a.modbusRatio, b.modbusRatio, "%.2f", "×"),
                  oldNew(a.syscalls, b.syscalls, "%.2f"), oldNew(a.instructions, b.instructions, "%.0f"),
                  oldNew(a.locks, b.locks, "%.2f")});
    }
    // Keeps the table from ending at its header; the cell count matches the nine columns above.
    if (shown == 0) std::printf("| (none) | | | | | | | | |\n");
}

}  // namespace

// Loads all the files first, since the heading already depends on whether the run has paired
// ratios, then prints each section to standard output in reading order.
int main(int argc, char **argv) {
    CLI::App app{"The table of a bench/run"};
    std::vector<std::string> inputs, previous;
    std::string cores, command = "bench/run", date, commit;
    app.add_option("inputs", inputs, "summary and count files")->required();
    app.add_option("--cores", cores, "the machine's core count");
    app.add_option("--command", command, "what reproduces the table");
    app.add_option("--date", date, "when it ran");
    app.add_option("--commit", commit, "what was measured");
    // The delimiter lets several files be given as one argument: "a,b" becomes two paths.
    app.add_option("--previous", previous, "the summary and count files of an earlier run, to show what moved")
        ->delimiter(',');
    // The macro returns from main with CLI11's exit code when the arguments do not parse or help
    // was asked for, so nothing below runs then.
    CLI11_PARSE(app, argc, argv);

    Results run;
    // All files go into the same Results, which is what joins rates from one file with counts from
    // another. Order matters only where two files give the same key for the same benchmark.
    for (const std::string &path : inputs) run.load(path);
    Results before;
    for (const std::string &path : previous) before.load(path);

    std::printf("TALVEN benchmarks%s%s: %s cores, `%s`%s%s. %s\n\n", date.empty() ? "" : ", ", date.c_str(),
                cores.empty() ? "?" : cores.c_str(), command.c_str(), commit.empty() ? "" : ", ", commit.c_str(),
                run.anyPaired()
                    ? "Ratios (× columns, targets) are medians of per-round ratios, each client in adjacent "
                      "short rounds with its reference (A B B A), interquartile range in brackets; rates are "
                      "medians of shuffled repetitions."
                    : "Ratios are of medians measured side by side in one run.");
    // One list for all the sections, so the table, the details, the allocation targets and the
    // comparison cover the same rows in the same order.
    const std::vector<Row> rows = tableRows();
    printMainTable(run, rows);
    printDetails(run, rows);
    printMethod();
    printRatioMethod(run);
    printTargets(targets(run, rows));
    // Leaving out --previous prints nothing here. Naming files that yield no results prints a note
    // instead of a table without rows.
    if (!previous.empty()) {
        if (before.empty())
            std::printf("\nNo previous run to compare with (nothing in %s).\n", previous.front().c_str());
        else
            printMoved(before, run, rows, runFacts(date, cores, commit));
    }
    // Missed targets do not change the exit status; they show only in the printed text.
    return 0;
}
