// talven: read, write and poll a controller through the TALVEN driver, or
// serve a simulated controller.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "sim/listen_address.h"
#include "gateway/gateway.h"
#include "sim/simulator.h"
#include "tools/arguments.h"
#include "tools/commands.h"
#include "tools/failure.h"
#include "tools/session.h"

#ifndef TALVEN_VERSION
// Has to be a string literal, since --version joins it to "talven " by literal concatenation. The
// build may define it beforehand.
#define TALVEN_VERSION "unknown"
#endif

namespace {

using namespace talven::tool;

// Faults of `talven sim`, each a FrameSelector (every Nth frame, or the
// Nth only).
struct SelectorFlags {
    // 0 means not set. runSim tests the delay selector for this; the others are passed on as they
    // are.
    uint32_t every = 0;
    uint32_t at = 0;
};

// Registers a pair such as --drop-every and --drop-at. CLI11 keeps references into flags and
// writes through them during parse, so flags must live until then.
void addSelector(CLI::App &command, const std::string &name, SelectorFlags &flags, const std::string &what) {
    command.add_option("--" + name + "-every", flags.every, what + " every Nth frame");
    command.add_option("--" + name + "-at", flags.at, what + " the Nth frame");
}

// Raw values of the sim options, filled by CLI11 and turned into SimOptions by runSim. The initial
// values are the defaults, and options marked with capture_default_str show them in --help. Two
// are read from a default SimOptions so that they follow it.
struct SimFlags {
    std::string listen;
    unsigned maxConnections = talven::sim::SimOptions{}.maxConnections;
    uint32_t idleTimeoutMs = talven::sim::SimOptions{}.idleTimeoutMs;
    bool pty = false;
    std::string memory;
    unsigned threads = 1;
    uint32_t delayMs = 0;
    SelectorFlags delay;
    SelectorFlags drop, garbage, split, wrongCpu, error;
    std::string garbageBytes;
    bool garbageReplaces = false;
    uint32_t splitPieces = 2;
    uint32_t splitPauseMs = 20;
    // Kept as text, since byteOf reads it as hex with or without 0x.
    std::string errorCode = "0x52";
    std::string errorDetail = "0x00";
    uint32_t disconnectAfter = 0;
    std::string disconnectMode = "after";
};

uint8_t byteOf(const std::string &text, const char *option) {
    char *end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 16);
    // strtoul reads "52" and "0x52" alike in base 16. An empty text also leaves *end at the
    // terminator, hence its own test; "5g" stops at the g, and "100" is 256, over the limit.
    if (text.empty() || *end != '\0' || value > 0xFF)
        throw Failure(Exit::USAGE, std::string(option) + " takes a byte in hex, such as 02 or 0x52");
    return static_cast<uint8_t>(value);
}

talven::sim::FrameSelector selectorOf(const SelectorFlags &flags) { return {flags.every, flags.at}; }

// Translates the flags into SimOptions and hands over to the simulator command, whose return value
// becomes the exit code. A bad address or error byte throws Failure before that.
int runSim(const SimFlags &flags) {
    talven::sim::SimOptions options;
    options.pty = flags.pty;
    // TCP is served unless --pty stands alone: no flags give TCP, --pty gives just the terminal,
    // and --pty with --listen gives both.
    options.listen = !flags.listen.empty() || !flags.pty;
    if (!flags.listen.empty()) {
        std::string why;
        if (!talven::sim::parseListenAddress(flags.listen, &options.listenHost, &options.listenPort, &why))
            throw Failure(Exit::USAGE, why);
    }
    options.maxConnections = flags.maxConnections;
    options.idleTimeoutMs = flags.idleTimeoutMs;
    options.memoryFile = flags.memory;
    options.threads = flags.threads;
    talven::sim::FaultConfig &faults = options.faults;
    faults.delayMs = flags.delayMs;
    // With neither --delay-every nor --delay-at, the configuration's own delayFrames stays in
    // place instead of being overwritten by a selector of zeros.
    if (flags.delay.every || flags.delay.at) faults.delayFrames = selectorOf(flags.delay);
    faults.drop = selectorOf(flags.drop);
    faults.garbage = selectorOf(flags.garbage);
    // An empty option keeps the default garbage of FaultConfig.
    if (!flags.garbageBytes.empty()) faults.garbageBytes.assign(flags.garbageBytes.begin(), flags.garbageBytes.end());
    faults.garbageReplacesAnswer = flags.garbageReplaces;
    faults.split = selectorOf(flags.split);
    faults.splitPieces = flags.splitPieces;
    faults.splitPauseMs = flags.splitPauseMs;
    faults.wrongCpu = selectorOf(flags.wrongCpu);
    faults.errorAnswer = selectorOf(flags.error);
    faults.errorCode = byteOf(flags.errorCode, "--error-code");
    faults.errorDetail = byteOf(flags.errorDetail, "--error-detail");
    faults.disconnectAfter = flags.disconnectAfter;
    // The option's IsMember check lets just three words through, so the last branch stands for
    // "mid".
    if (flags.disconnectMode == "after")
        faults.disconnectMode = talven::sim::DisconnectMode::AfterAnswer;
    else if (flags.disconnectMode == "instead")
        faults.disconnectMode = talven::sim::DisconnectMode::InsteadOfAnswer;
    else
        faults.disconnectMode = talven::sim::DisconnectMode::MidAnswer;
    return talven::sim::runSimulatorCommand(options);
}

// The first word that is neither a main option nor its value, when it
// names no command; "" otherwise. CLI11 would only say that a command is
// required. The options and commands are the app's own, so none is missed.
std::string unknownCommand(const CLI::App &app, int argc, char **argv) {
    // In "talven --port tcp:h:1 raed D100" the loop skips --port and its value and returns "raed".
    // The first plain word settles the answer, so words after the command are not looked at.
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") return "";
        if (word.rfind("-", 0) == 0) {
            std::string name = word.substr(0, word.find('='));
            // An option that needs a value takes the next word with it. In "--port=X" the value is
            // inside the word, so name is shorter than word and nothing is skipped; a flag expects
            // no items and skips nothing either.
            for (const CLI::Option *option : app.get_options())
                if (option->check_name(name) && option->get_items_expected_min() > 0 && name.size() == word.size()) ++i;
            continue;
        }
        // The empty filter makes CLI11 list the registered subcommands; nothing has been parsed
        // yet, so a list of parsed ones would be empty.
        for (const CLI::App *command : app.get_subcommands({}))
            if (command->check_name(word)) return "";
        return word;
    }
    return "";
}

// "read, write, poll, info and sim".
std::string commandList(const CLI::App &app) {
    std::vector<std::string> names;
    for (const CLI::App *command : app.get_subcommands({})) names.push_back(command->get_name());
    std::string list;
    // Three names give "a, b and c": the last one is joined with " and ", and the first has no
    // separator.
    for (std::size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return list;
}

// COUNT of `read`: CLI11 would word a bad one as a range check.
int countOf(const std::string &text) {
    // 0 tells runRead that no COUNT was given, which is why a written 0 is refused below.
    if (text.empty()) return 0;
    // Text with other characters, or longer than 6, gets the value 0 and so fails the same range
    // test as a number out of range; 6 digits fit even a 32-bit long.
    bool digits = text.size() <= 6 && text.find_first_not_of("0123456789") == std::string::npos;
    long value = digits ? std::strtol(text.c_str(), nullptr, 10) : 0;
    if (value < 1 || value > 65536)
        throw Failure(Exit::USAGE, "the count \"" + text + "\" is wrong: COUNT is a number of elements, 1 to 65536");
    return static_cast<int>(value);
}

}  // namespace

// Binds the options to local variables, looks for an unknown command, parses, turns the flags into
// enums and runs the one command chosen. A Failure thrown while running it ends here as one line
// on standard error and an exit code.
int main(int argc, char **argv) {
    CLI::App app("Reads, writes and polls a controller through the TALVEN driver; serves a simulated one.\n"
                 "Without --port every command runs against a simulator built into this program.",
                 "talven");
    app.set_version_flag("--version", "talven " TALVEN_VERSION);
    app.footer(EXIT_CODE_HELP);
    app.require_subcommand(1);
    // Lets the common options stand after the command too, as in "talven read D100 --trace".
    // Subcommands copy this setting when they are created, so it must come before the
    // add_subcommand calls.
    app.fallthrough();

    CommonOptions common;
    std::string format = "table";
    bool forceBits = false, forceWords = false;
    app.add_option("--port", common.port, "tcp:HOST:PORT or serial:DEVICE:BAUD,8E1 (default: the built-in simulator)");
    app.add_option("--unit", common.unit,
                   "unit address text as the driver takes it: -C<cpu 1-4> -F<1 ASCII | 0 binary>")
        ->capture_default_str();
    app.add_option("--timeout", common.timeoutMs,
                   "the driver's response time-out for this run, and the longest wait for the connection (ms)")
        ->check(CLI::Range(1, MAX_TIMEOUT_MS))
        ->capture_default_str();
    app.add_option("--params", common.params, "parameter file; its [TALVEN] section holds the driver's keys")
        ->check(CLI::ExistingFile);
    app.add_option("--format", format, "output: table, csv or json (poll: one JSON object per cycle and line)")
        ->check(CLI::IsMember({"table", "csv", "json"}))
        ->capture_default_str();
    app.add_flag("--trace", common.trace, "show every frame the driver sends and receives (on standard error)");
    app.add_flag("--stats", common.stats, "print the port's counters at the end (on standard error)");
    bool showUnsigned = false, showSigned = false, showHex = false;
    auto *unsignedFlag = app.add_flag("--unsigned", showUnsigned, "show words as unsigned decimal only");
    auto *signedFlag =
        app.add_flag("--signed", showSigned, "show words as signed decimal only")->excludes(unsignedFlag);
    app.add_flag("--hex", showHex, "show words as hex only")->excludes(unsignedFlag)->excludes(signedFlag);
    app.add_option(
        "--capture", common.capture,
        "write every frame sent and every chunk received to this pcapng file (Wireshark, with dissector/talven.lua)");
    app.add_option("--capture-limit", common.captureLimitBytes,
                   "bytes per capture file before it rotates (default 16 MiB)")
        ->check(CLI::Range(uint64_t{4096}, uint64_t{1} << 40));
    app.add_option("--capture-files", common.captureFiles, "rotated capture files kept (default 4)")
        ->check(CLI::Range(0, 1000));
    auto *bitsFlag = app.add_flag("--bits", forceBits, "bit access, also to areas counted in words");
    app.add_flag("--words", forceWords, "word access, also to areas counted in bits")->excludes(bitsFlag);

    // Shared by read and write; exactly one subcommand is required, so the two do not both fill
    // it.
    std::string element;
    std::string countText;
    auto *read = app.add_subcommand("read", "read elements: talven read D100 [COUNT]");
    read->add_option("element", element, "first element, as the driver names it (D100, X513, TU3, D100.5)")->required();
    read->add_option("count", countText, "number of elements, 1 to 65536 (default 1)");

    std::vector<std::string> values;
    auto *write = app.add_subcommand("write", "write elements: talven write D100 1 2 0xABCD, talven write M5 1 0 1");
    write->add_option("element", element, "first element")->required();
    write->add_option("values", values, "words (0..65535, -32768..-1, 0x.., 0b.., 0o..) or bits (0/1)")->required();

    PollOptions poll;
    auto *pollCommand = app.add_subcommand("poll", "poll ranges at a fixed rate: talven poll D100:8 M0:16");
    pollCommand->add_option("ranges", poll.elements, "ranges NAME[:COUNT]")->required();
    pollCommand->add_option("--interval", poll.intervalMs, "milliseconds from one cycle's start to the next")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    // The range starts at 1, so 0, the value that means no end, comes from leaving the option out.
    pollCommand->add_option("--cycles", poll.cycles, "cycles to run (default: until Ctrl-C)")
        ->check(CLI::Range(1, 1000000000));

    auto *info = app.add_subcommand("info", "the driver's description and its areas with host and wire addresses");

    SimFlags sim;
    auto *simCommand = app.add_subcommand("sim", "serve a simulated controller until Ctrl-C");
    simCommand->add_option("--listen", sim.listen,
                           "serve TCP on HOST:PORT or [IPV6]:PORT (port 0 picks one; default 127.0.0.1:0)");
    simCommand->add_option("--max-connections", sim.maxConnections, "TCP clients served at once (0: no cap)")
        ->capture_default_str();
    simCommand
        ->add_option("--idle-timeout", sim.idleTimeoutMs,
                     "close a TCP client silent for this many milliseconds (0: never)")
        ->capture_default_str();
    simCommand->add_flag("--pty", sim.pty, "serve a pseudo-terminal (prints serial:PATH)");
    simCommand->add_option("--memory", sim.memory, "start-up memory file: lines of CPU AREA WIRE-ADDRESS VALUE...");
    simCommand->add_option("--threads", sim.threads, "threads answering frames, TCP clients dealt out to them in turn")
        ->check(CLI::Range(1, 64));
    simCommand->add_option("--delay", sim.delayMs,
                           "answer after this many milliseconds (frames count from 1 per line)");
    addSelector(*simCommand, "delay", sim.delay, "delay only (without these: every frame)");
    addSelector(*simCommand, "drop", sim.drop, "leave unanswered");
    addSelector(*simCommand, "garbage", sim.garbage, "send garbage before the answer of");
    simCommand->add_option("--garbage-bytes", sim.garbageBytes, "the garbage (default ~GARBAGE~)");
    simCommand->add_flag("--garbage-only", sim.garbageReplaces, "send the garbage instead of the answer");
    addSelector(*simCommand, "split", sim.split, "split the answer of");
    simCommand->add_option("--split-pieces", sim.splitPieces, "pieces of a split answer")->check(CLI::Range(2, 64));
    simCommand->add_option("--split-pause", sim.splitPauseMs, "milliseconds between the pieces");
    addSelector(*simCommand, "wrong-cpu", sim.wrongCpu, "name the next CPU in the ASCII answer of");
    addSelector(*simCommand, "error", sim.error, "answer with --error-code instead of executing");
    simCommand->add_option("--error-code", sim.errorCode, "controller error code in hex")->capture_default_str();
    simCommand->add_option("--error-detail", sim.errorDetail, "detail code in hex")->capture_default_str();
    simCommand->add_option("--disconnect-after", sim.disconnectAfter, "close the line at the Nth frame");
    simCommand->add_option("--disconnect-mode", sim.disconnectMode, "after the answer, instead of it, or mid-answer")
        ->check(CLI::IsMember({"after", "instead", "mid"}))
        ->capture_default_str();

    std::string gatewayConfig;
    auto *gatewayCommand =
        app.add_subcommand("gateway", "publish tags to an MQTT broker and take writes: talven gateway CONFIG.toml");
    gatewayCommand->add_option("config", gatewayConfig, "the gateway's configuration file (TOML)")->required();

    // Has to run before parse(), which would throw its own, less specific error for such a line.
    if (std::string unknown = unknownCommand(app, argc, argv); !unknown.empty()) {
        std::cerr << "talven: unknown command \"" << unknown << "\": the commands are " << commandList(app)
                  << " (talven --help)" << std::endl;
        return static_cast<int>(Exit::USAGE);
    }
    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers stand before the general one; app.exit prints the text and returns the exit
        // code for them.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::cerr << "talven: " << e.what() << " (talven --help lists the commands and options)" << std::endl;
        return static_cast<int>(Exit::USAGE);
    }

    // Tells a --port that was written from one left out. The option belongs to app, so it is
    // counted there even when it follows the command.
    common.portGiven = app.count("--port") > 0;
    // excludes() lets at most one of the three flags through, so the order of these tests does not
    // matter.
    common.display = showUnsigned ? Display::UNSIGNED
                     : showSigned ? Display::SIGNED
                     : showHex    ? Display::HEX
                                  : Display::DEFAULT;
    common.access = forceBits ? AccessChoice::BITS : forceWords ? AccessChoice::WORDS : AccessChoice::AUTO;
    // IsMember has limited format to three words, so what is left is "table".
    Format output = format == "csv" ? Format::CSV : format == "json" ? Format::JSON : Format::TABLE;
    try {
        // These two commands return before a Session is made.
        if (simCommand->parsed()) return runSim(sim);
        if (gatewayCommand->parsed()) return talven::gateway::runGateway(gatewayConfig);

        // A wrong COUNT throws here, before the Session is built.
        const int count = read->parsed() ? countOf(countText) : 0;
        Session session(common);
        int result;
        // Failures of a command are caught while session still exists, so that --stats can print
        // its counters after a failed run as well. A Failure from the Session constructor goes to
        // the outer handler, where there are no counters to print.
        try {
            Exit exit = Exit::OK;
            // With sim and gateway already gone, require_subcommand(1) leaves exactly one of these
            // four tests true.
            if (read->parsed()) exit = runRead(session, output, element, count);
            if (write->parsed()) exit = runWrite(session, output, element, values);
            if (pollCommand->parsed()) exit = runPoll(session, output, poll);
            if (info->parsed()) exit = runInfo(session, output);
            result = static_cast<int>(exit);
        } catch (const Failure &failure) {
            std::cerr << "talven: " << failure.what() << std::endl;
            result = static_cast<int>(failure.code());
        }
        if (common.stats) std::cerr << session.statisticsText();
        return result;
    } catch (const Failure &failure) {
        std::cerr << "talven: " << failure.what() << std::endl;
        return static_cast<int>(failure.code());
    }
}
