// Prints the one table of bench/run from what the run produced - the
// benchmark summaries (medians of each benchmark's repetitions) and the
// counts bench/run took with callgrind and strace, every line of the form
//   NAME<TAB>key=value<TAB>key=value ...
// - then what the counts are made of, and the targets, met or not.
// Ratios compare medians measured side by side in the same run.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Values = std::map<std::string, std::string>;
std::map<std::string, Values> results;

void load(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, field;
        if (!std::getline(fields, name, '\t') || name.empty()) continue;
        Values &values = results[name];
        while (std::getline(fields, field, '\t')) {
            std::size_t equals = field.find('=');
            if (equals != std::string::npos) values[field.substr(0, equals)] = field.substr(equals + 1);
        }
    }
}

bool has(const std::string &name, const std::string &key) {
    auto found = results.find(name);
    return found != results.end() && found->second.count(key) != 0;
}

double number(const std::string &name, const std::string &key) {
    return has(name, key) ? std::stod(results[name][key]) : NAN;
}

std::string text(const std::string &name, const std::string &key) {
    return has(name, key) ? results[name][key] : std::string();
}

std::string format(double value, const char *spec) {
    if (std::isnan(value)) return "-";
    char out[48];
    std::snprintf(out, sizeof out, spec, value);
    return out;
}

std::string rate(double value) { return format(value, "%.0f"); }
std::string ratio(double a, double b) { return std::isnan(a) || std::isnan(b) || b == 0 ? "-" : format(a / b, "%.2f×"); }

void row(const std::vector<std::string> &cells) {
    std::string line = "|";
    for (const std::string &cell : cells) line += " " + cell + " |";
    std::printf("%s\n", line.c_str());
}

void header(const std::vector<std::string> &cells, const std::string &alignment) {
    row(cells);
    std::string line = "|";
    for (char a : alignment) line += a == 'r' ? "---:|" : "---|";
    std::printf("%s\n", line.c_str());
}

struct Check {
    std::string target;
    double measured;
    double limit;
    bool atLeast;
    const char *unit;
};

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"The table of a bench/run"};
    std::vector<std::string> inputs;
    std::string cores = "?", command = "bench/run", date;
    app.add_option("inputs", inputs, "summary and count files")->required();
    app.add_option("--cores", cores, "the machine's core count");
    app.add_option("--command", command, "what reproduces the table");
    app.add_option("--date", date, "when it ran");
    CLI11_PARSE(app, argc, argv);
    for (const std::string &path : inputs) load(path);

    std::printf("TALVEN benchmarks%s%s: %s cores, `%s`. Ratios are of medians measured side by side in one run.\n\n",
                date.empty() ? "" : ", ", date.c_str(), cores.c_str(), command.c_str());

    // One row per benchmark. `name` is its summary name; `raw` the raw
    // ping-pong it is compared with (same peer, same number of connections).
    struct Row {
        std::string group, client, peer, name, raw;
        bool modbusRatio;
    };
    std::vector<Row> rows;
    static const char *DRIVER_CASES[] = {"ascii_word_read",  "binary_word_read",  "ascii_bit_read",
                                         "binary_bit_read",  "ascii_word_write",  "binary_word_write",
                                         "ascii_window_read", "binary_window_read"};
    for (const char *c : DRIVER_CASES)
        rows.push_back({"driver alone, in process", c, "port answering at once", std::string("driver/") + c, "", false});
    const std::string RAW = "raw server", SIM = "simulator";
    for (const bool binary : {false, true}) {
        const std::string framing = binary ? "_binary" : "";
        const std::string group = binary ? "one connection, binary" : "one connection";
        for (const std::string &peer : {RAW, SIM}) {
            const std::string on = (peer == SIM ? "_sim" : "") + framing;
            const std::string raw = "loopback/raw_ping_pong" + on;
            rows.push_back({group, "raw ping-pong", peer, raw, raw, !binary});
            rows.push_back({group, "TALVEN synchronous read", peer, "loopback/talven_sync" + on, raw, !binary});
            rows.push_back({group, "TALVEN chained from the completion", peer, "loopback/talven_chained" + on, raw,
                            !binary});
        }
        if (!binary)
            rows.push_back({group, "libmodbus client", "libmodbus server", "loopback/modbus_read",
                            "loopback/raw_ping_pong", true});
    }
    for (int n : {1, 4, 16, 32}) {
        const std::string count = "/" + std::to_string(n);
        const std::string group = std::to_string(n) + (n == 1 ? " connection" : " connections") + " in parallel";
        for (const std::string &peer : {RAW, SIM}) {
            const std::string on = peer == SIM ? "_sim" : "";
            const std::string raw = "scale/raw_ping_pong" + on + count;
            rows.push_back({group, "raw ping-pong", peer, raw, raw, false});
            rows.push_back({group, "TALVEN synchronous read, a thread each", peer, "scale/talven_sync" + on + count,
                            raw, false});
            rows.push_back({group, "TALVEN chained", peer, "scale/talven_chained" + on + count, raw, false});
        }
    }

    const double modbus = number("loopback/modbus_read", "items_per_second");
    header({"benchmark", "client", "peer", "requests/s", "ns/request", "p50 µs", "p99 µs", "system calls/request",
            "sleeps/request", "instructions/request", "heap allocations/request", "× raw ping-pong",
            "× libmodbus"},
           "lllrrrrrrrrrr");
    for (const Row &r : rows) {
        const double requests = number(r.name, "items_per_second");
        std::string instructions = format(number(r.name, "instructions_per_req"), "%.0f");
        if (has(r.name, "runtime_instructions_per_req"))
            instructions += " (" + format(number(r.name, "runtime_instructions_per_req"), "%.0f") + " runtime)";
        const bool inProcess = r.raw.empty();
        row({r.group, r.client, r.peer, rate(requests),
             inProcess ? format(number(r.name, "ns_per_iteration"), "%.0f") : "-",
             format(number(r.name, "p50_us"), "%.1f"), format(number(r.name, "p99_us"), "%.1f"),
             format(number(r.name, "syscalls_per_req"), "%.2f"), format(number(r.name, "sleeps_per_req"), "%.2f"),
             instructions, format(number(r.name, "allocs_per_req"), "%.3g"),
             inProcess ? "-" : ratio(requests, number(r.raw, "items_per_second")),
             r.modbusRatio ? ratio(requests, modbus) : "-"});
    }

    std::printf("\n");
    for (const Row &r : rows) {
        const std::string calls = text(r.name, "syscall_detail");
        if (!calls.empty())
            std::printf("- system calls per request, %s (%s): %s\n", r.client.c_str(), r.peer.c_str(), calls.c_str());
    }
    for (const Row &r : rows) {
        const std::string objects = text(r.name, "instruction_detail");
        if (!objects.empty())
            std::printf("- instructions per request by object, %s (%s): %s\n", r.client.c_str(), r.peer.c_str(),
                        objects.c_str());
    }
    std::printf("\nHow each column is taken: requests/s (all connections together), ns and latencies are "
                "medians of repetitions run in shuffled order; instructions are callgrind's, "
                "system calls strace -c's, both the difference of two run lengths divided by the requests between "
                "them, for the whole client process - for the driver alone, what runs inside Driver and its data "
                "event procedure, the in-process runtime's operations it calls included and shown in brackets. "
                "TALVEN's system calls and instructions are counted against a simulator that answers 1 ms late, "
                "so that tracing cannot change which of the client's threads meets the answer first; the "
                "synchronous call's futex calls are traced alone, against the fast peer, since its wait spins for "
                "about one round trip and a traced round trip is longer. Sleeps are the process's voluntary "
                "context switches per request in the untraced benchmark. Heap allocations are counted by an "
                "operator new replacement over the measured loop.\n");

    // ---- targets: the client compared with the raw ping-pong on the same
    // peer; against libmodbus, whose server is its own, on both peers.
    double worstInstructions = NAN, driverAllocations = 0, stackAllocations = 0;
    for (const Row &r : rows) {
        const double allocations = number(r.name, "allocs_per_req");
        if (r.raw.empty()) {
            const double instructions = number(r.name, "instructions_per_req");
            if (!std::isnan(instructions) && (std::isnan(worstInstructions) || instructions > worstInstructions))
                worstInstructions = instructions;
            if (!std::isnan(allocations) && allocations > driverAllocations) driverAllocations = allocations;
        } else if (r.client.rfind("TALVEN", 0) == 0 && !std::isnan(allocations) && allocations > stackAllocations) {
            stackAllocations = allocations;
        }
    }
    auto rateOf = [](const std::string &name) { return number(name, "items_per_second"); };
    const double raw = rateOf("loopback/raw_ping_pong"), rawSim = rateOf("loopback/raw_ping_pong_sim");
    const std::vector<Check> checks = {
        {"chained ≥ 0.85× raw ping-pong (raw server)", rateOf("loopback/talven_chained") / raw, 0.85, true, "×"},
        {"chained ≥ 0.85× raw ping-pong (simulator)", rateOf("loopback/talven_chained_sim") / rawSim, 0.85, true, "×"},
        {"chained ≥ 1.2× libmodbus (TALVEN on the raw server)", rateOf("loopback/talven_chained") / modbus, 1.2, true,
         "×"},
        {"chained ≥ 1.2× libmodbus (TALVEN on the simulator)", rateOf("loopback/talven_chained_sim") / modbus, 1.2,
         true, "×"},
        {"synchronous ≥ 0.70× raw ping-pong (raw server)", rateOf("loopback/talven_sync") / raw, 0.70, true, "×"},
        {"synchronous ≥ 0.70× raw ping-pong (simulator)", rateOf("loopback/talven_sync_sim") / rawSim, 0.70, true, "×"},
        {"synchronous ≥ 1.0× libmodbus (TALVEN on the raw server)", rateOf("loopback/talven_sync") / modbus, 1.0, true,
         "×"},
        {"synchronous ≥ 1.0× libmodbus (TALVEN on the simulator)", rateOf("loopback/talven_sync_sim") / modbus, 1.0,
         true, "×"},
        {"32 ports ≥ 0.5× 32 raw ping-pongs (raw server)",
         rateOf("scale/talven_chained/32") / rateOf("scale/raw_ping_pong/32"), 0.5, true, "×"},
        {"32 ports ≥ 0.5× 32 raw ping-pongs (simulator)",
         rateOf("scale/talven_chained_sim/32") / rateOf("scale/raw_ping_pong_sim/32"), 0.5, true, "×"},
        {"client ≤ 3 system calls/request, synchronous", number("loopback/talven_sync", "syscalls_per_req"), 3.0,
         false, ""},
        {"client ≤ 3 system calls/request, chained", number("loopback/talven_chained", "syscalls_per_req"), 3.0,
         false, ""},
        {"driver ≤ 600 instructions/request (costliest case)", worstInstructions, 600, false, ""},
        {"zero heap allocations/request, driver", driverAllocations, 0.0, false, ""},
        {"zero heap allocations/request, driver + runtime + host kit", stackAllocations, 0.0, false, ""},
    };
    std::printf("\nTargets:\n\n");
    for (const Check &check : checks) {
        const bool known = !std::isnan(check.measured);
        const bool met = known && (check.atLeast ? check.measured >= check.limit : check.measured <= check.limit + 1e-9);
        std::printf("- %s: %s, %s\n", check.target.c_str(),
                    known ? (format(check.measured, check.atLeast ? "%.2f" : "%.4g") + check.unit).c_str() : "-",
                    known ? (met ? "met" : "missed") : "not measured");
    }
    return 0;
}
