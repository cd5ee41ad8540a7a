// The talven command run as a user runs it, against `talven sim` processes
// over TCP and over a pseudo-terminal, and against its built-in simulator.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "command_runner.h"

namespace talven::test {
namespace {

using nlohmann::json;

// Exit codes, as the README documents them.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CONNECTION = 3;
constexpr int EXIT_TIMEOUT = 4;
constexpr int EXIT_CONTROLLER = 5;
constexpr int EXIT_BAD_ANSWER = 6;

// `arguments` is taken by value, so the caller's list stays as it was. `more` goes last, which
// puts shared options such as `--port` ahead of the command and its operands.
std::vector<std::string> with(std::vector<std::string> arguments, const std::vector<std::string> &more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

// Splits at newlines. A closing newline adds no empty entry, but an empty line in between does:
// "a\n\nb\n" gives "a", "" and "b". Tests that compare the number of lines therefore also notice a
// stray blank one.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// The values of a `--format json` read.
std::vector<int> valuesOf(const Outcome &outcome) {
    // parse and `at` throw on malformed output or a missing member, which GoogleTest reports as a
    // failed test. Asserting the exit code beforehand gives the clearer report, with the command's
    // own messages.
    std::vector<int> values;
    json document = json::parse(outcome.out);
    for (const json &element : document.at("elements")) values.push_back(element.at("value").get<int>());
    return values;
}

std::vector<std::string> namesOf(const Outcome &outcome) {
    std::vector<std::string> names;
    json document = json::parse(outcome.out);
    for (const json &element : document.at("elements")) names.push_back(element.at("element").get<std::string>());
    return names;
}

std::string describe(const Outcome &outcome) {
    return "exit " + std::to_string(outcome.exitCode) + (outcome.timedOut ? " (killed)" : "") + "\nstdout:\n" +
           outcome.out + "stderr:\n" + outcome.err;
}

// ------------------------------------------------------------ read, write

// One simulator serves both transports; each case picks a transport and a
// framing, and each writes its own addresses, so the cases stay apart.
class LineTest : public ::testing::TestWithParam<std::tuple<const char *, const char *>> {
protected:
    // Started once for all parameter combinations, since the pointer is static. Port 0 lets the
    // system choose a free port, and `--pty` asks for the serial endpoint as well; the tests learn
    // both from the line the simulator prints.
    static void SetUpTestSuite() { sim_ = new SimProcess({"--listen", "127.0.0.1:0", "--pty"}); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(sim_->started()) << sim_->firstLine();
        // `started()` is satisfied by either endpoint, so the serial one is checked on its own. A
        // fatal failure in SetUp keeps the test body from running.
        ASSERT_FALSE(sim_->serial().empty());
    }

    // The pseudo-terminal name gets line settings appended, giving for instance
    // "serial:/dev/pts/4:9600,8E1"; the TCP endpoint is passed on as printed.
    std::string port() const {
        return std::string(std::get<0>(GetParam())) == "tcp" ? sim_->tcp() : sim_->serial() + ":9600,8E1";
    }
    std::string unit() const { return std::get<1>(GetParam()); }
    bool binary() const { return unit().find("-F0") != std::string::npos; }
    // Apart per case, within what every framing reaches.
    int base() const { return (std::string(std::get<0>(GetParam())) == "tcp" ? 1000 : 2000) + (binary() ? 500 : 0); }

    // Each call is a new process with its own connection. A value written in one call and read in
    // the next must therefore have gone through the simulator, which outlives both.
    Outcome talven(const std::vector<std::string> &arguments) {
        return runTalven(with({"--port", port(), "--unit", unit()}, arguments));
    }

    static SimProcess *sim_;
};

SimProcess *LineTest::sim_ = nullptr;

TEST_P(LineTest, WordsWrittenAreReadBackInEveryFormat) {
    // `base()` is 1000 for tcp with -F1, 1500 for tcp with -F0, and 2000 and 2500 for the
    // pseudo-terminal. The tests of this suite use offsets up to 22, so the four cases do not
    // meet. Within a case, the D words of different tests are apart too.
    std::string first = "D" + std::to_string(base());
    Outcome wrote = talven({"write", first, "1", "-2", "0xABCD"});
    ASSERT_EQ(wrote.exitCode, 0) << describe(wrote);
    EXPECT_NE(wrote.out.find("wrote 3 words"), std::string::npos) << wrote.out;

    Outcome asJson = talven({"read", first, "3", "--format", "json"});
    ASSERT_EQ(asJson.exitCode, 0) << describe(asJson);
    // -2 comes back as its 16-bit pattern, 65536 - 2 = 65534 or 0xFFFE.
    EXPECT_EQ(valuesOf(asJson), (std::vector<int>{1, 0xFFFE, 0xABCD}));
    json element = json::parse(asJson.out)["elements"][2];
    EXPECT_EQ(element["element"], "D" + std::to_string(base() + 2));
    EXPECT_EQ(element["hex"], "0xABCD");
    // 0xABCD is 43981; with the top bit set, the signed reading is 43981 - 65536 = -21555.
    EXPECT_EQ(element["signed"], -21555);

    Outcome asTable = talven({"read", first, "3"});
    ASSERT_EQ(asTable.exitCode, 0) << describe(asTable);
    std::vector<std::string> rows = lines(asTable.out);
    ASSERT_EQ(rows.size(), 4u) << asTable.out;
    EXPECT_EQ(rows[0].substr(0, 7), "element");
    EXPECT_NE(rows[2].find("65534"), std::string::npos);
    EXPECT_NE(rows[2].find("0xFFFE"), std::string::npos);
    EXPECT_NE(rows[2].find("-2"), std::string::npos);
    // Aligned: every row as wide as the header.
    EXPECT_EQ(rows[1].size(), rows[0].size());

    Outcome asCsv = talven({"read", first, "3", "--format", "csv"});
    ASSERT_EQ(asCsv.exitCode, 0) << describe(asCsv);
    std::vector<std::string> records = lines(asCsv.out);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], "element,area,address,wire,access,value,hex,signed");
    std::string third = std::to_string(base() + 2);
    // For D words the address and the wire address are equal, unlike for bits, where the wire
    // counts from 1; hence the same number in both columns.
    EXPECT_EQ(records[3], "D" + third + ",D," + third + "," + third + ",word,43981,0xABCD,-21555");
}

TEST_P(LineTest, BitsWrittenAreReadBackAsBitsAndAsTheirWord) {
    std::string first = "M" + std::to_string(base());
    Outcome wrote = talven({"write", first, "1", "0", "1", "1"});
    ASSERT_EQ(wrote.exitCode, 0) << describe(wrote);

    Outcome bits = talven({"read", first, "4", "--format", "json"});
    ASSERT_EQ(bits.exitCode, 0) << describe(bits);
    EXPECT_EQ(valuesOf(bits), (std::vector<int>{1, 0, 1, 1}));
    json element = json::parse(bits.out)["elements"][0];
    EXPECT_EQ(element["access"], "bit");
    EXPECT_EQ(element["wire"], base() + 1);  // bit access counts from 1 on the wire

    // Word access to the same area: the 16 bits from the word's wire
    // address, the first one least significant.
    Outcome word = talven({"--words", "read", "M" + std::to_string(base() + 1), "--format", "json"});
    ASSERT_EQ(word.exitCode, 0) << describe(word);
    // The bits written were 1, 0, 1, 1. Taken from the least significant end they add up to 1 + 4
    // + 8 = 13, or 0b1101. The word is asked for at base() + 1 because that is the wire address of
    // the first bit. The twelve bits above must still be 0, so no other test of this suite may set
    // them.
    EXPECT_EQ(valuesOf(word), (std::vector<int>{0b1101}));
}

TEST_P(LineTest, BitsOfAWordAreNamedWithTheirBitNumber) {
    std::string word = "D" + std::to_string(base() + 10);
    // 0x0020 has just bit 5 set, so bits 4 to 6 read 0, 1, 0.
    ASSERT_EQ(talven({"write", word, "0x0020"}).exitCode, 0);
    Outcome bit = talven({"read", word + ".4", "3", "--format", "json"});
    ASSERT_EQ(bit.exitCode, 0) << describe(bit);
    EXPECT_EQ(namesOf(bit), (std::vector<std::string>{word + ".4", word + ".5", word + ".6"}));
    EXPECT_EQ(valuesOf(bit), (std::vector<int>{0, 1, 0}));

    ASSERT_EQ(talven({"write", word + ".0", "1"}).exitCode, 0);
    // Writing one bit must leave the rest of the word alone: bit 5 from before and bit 0 now make
    // 0x0020 + 0x0001 = 0x0021.
    EXPECT_EQ(valuesOf(talven({"read", word, "--format", "json"})), (std::vector<int>{0x0021}));
}

TEST_P(LineTest, PollRunsItsCyclesAndPrintsOneLinePerRangeAndCycle) {
    std::string words = "D" + std::to_string(base() + 20);
    std::string bits = "M" + std::to_string(base() + 20);
    ASSERT_EQ(talven({"write", words, "7", "8"}).exitCode, 0);
    // Two ranges in two cycles print four lines in the plain form, cycle by cycle. The JSON form
    // further down prints one line per cycle instead, with the ranges as an array inside it.
    Outcome plain = talven({"poll", words + ":2", bits + ":3", "--cycles", "2", "--interval", "50"});
    ASSERT_EQ(plain.exitCode, 0) << describe(plain);
    std::vector<std::string> rows = lines(plain.out);
    ASSERT_EQ(rows.size(), 4u) << plain.out;
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(rows[0].rfind("cycle 1", 0), 0u);
    EXPECT_EQ(rows[3].rfind("cycle 2", 0), 0u);
    EXPECT_NE(rows[0].find(words + "=7  D" + std::to_string(base() + 21) + "=8"), std::string::npos) << rows[0];

    Outcome asJson = talven({"poll", words + ":2", "--cycles", "2", "--interval", "50", "--format", "json"});
    ASSERT_EQ(asJson.exitCode, 0) << describe(asJson);
    std::vector<std::string> cycles = lines(asJson.out);
    ASSERT_EQ(cycles.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        json cycle = json::parse(cycles[static_cast<std::size_t>(i)]);
        EXPECT_EQ(cycle["cycle"], i + 1);
        EXPECT_EQ(cycle["scheduled_ms"].get<double>(), 50.0 * i);
        EXPECT_EQ(cycle["ranges"][0]["ok"], true);
        EXPECT_EQ(cycle["ranges"][0]["elements"][1]["value"], 8);
    }
}

// Two transports times two units make four instances of each test. The unit string holds spaces
// and dashes, which GoogleTest does not accept in names, so the generator builds tcpAscii,
// tcpBinary, ptyAscii and ptyBinary.
INSTANTIATE_TEST_SUITE_P(TransportsAndFramings, LineTest,
                         ::testing::Combine(::testing::Values("tcp", "pty"), ::testing::Values("-C1 -F1", "-C2 -F0")),
                         [](const auto &line) {
                             return std::string(std::get<0>(line.param)) +
                                    (std::string(std::get<1>(line.param)).find("-F0") != std::string::npos ? "Binary"
                                                                                                           : "Ascii");
                         });

// ------------------------------------------------------------ larger reads

// Counts beyond one frame are split into several requests; names and wire
// addresses carry on across the pieces.
TEST(LargeRanges, AreReadInPiecesThatJoinUp) {
    // The number after the area letter is a wire address. The D words start at 0 for D0, but the M
    // bits start at 1 for M0, because bit access counts from 1.
    std::string memory = "1 D 0";
    // Multiples of 7 make each word different, up to 299 * 7 = 2093, so a piece that is lost,
    // repeated or misplaced shows in the values.
    for (int i = 0; i < 300; ++i) memory += " " + std::to_string(i * 7);
    memory += "\n1 M 1";
    // The pattern 1 0 0 repeats every three bits. A shift by 8 or 16 bits changes what is read,
    // since neither is a multiple of 3, so pieces joined at the wrong byte or word are noticed.
    for (int i = 0; i < 500; ++i) memory += (i % 3 == 0) ? " 1" : " 0";
    // X: host bits X511, X512, X513 are wire 100, 101, 102.
    memory += "\n1 X 100 1 0 1\n";
    std::string file = writeTempFile("memory.txt", memory);
    SimProcess sim({"--memory", file});
    ASSERT_TRUE(sim.started());

    for (const char *unit : {"-C1 -F1", "-C1 -F0"}) {
        SCOPED_TRACE(unit);
        Outcome words = runTalven({"--port", sim.tcp(), "--unit", unit, "read", "D0", "300", "--format", "json"});
        ASSERT_EQ(words.exitCode, 0) << describe(words);
        std::vector<int> values = valuesOf(words);
        ASSERT_EQ(values.size(), 300u);
        for (int i = 0; i < 300; ++i) ASSERT_EQ(values[static_cast<std::size_t>(i)], i * 7) << "D" << i;
        EXPECT_EQ(namesOf(words)[299], "D299");

        Outcome bits = runTalven({"--port", sim.tcp(), "--unit", unit, "read", "M0", "500", "--format", "json"});
        ASSERT_EQ(bits.exitCode, 0) << describe(bits);
        values = valuesOf(bits);
        ASSERT_EQ(values.size(), 500u);
        for (int i = 0; i < 500; ++i) ASSERT_EQ(values[static_cast<std::size_t>(i)], i % 3 == 0 ? 1 : 0) << "M" << i;

        Outcome regrouped = runTalven({"--port", sim.tcp(), "--unit", unit, "read", "X511", "3", "--format", "json"});
        ASSERT_EQ(regrouped.exitCode, 0) << describe(regrouped);
        EXPECT_EQ(namesOf(regrouped), (std::vector<std::string>{"X511", "X512", "X513"}));
        EXPECT_EQ(valuesOf(regrouped), (std::vector<int>{1, 0, 1}));
    }
    std::remove(file.c_str());
}

// ------------------------------------------------------------ the built-in simulator

TEST(BuiltInSimulator, ServesEveryCommandWithoutAPortAndSaysSoOnce) {
    Outcome read = runTalven({"read", "D102", "2"});
    ASSERT_EQ(read.exitCode, 0) << describe(read);
    std::vector<std::string> notes = lines(read.err);
    ASSERT_EQ(notes.size(), 1u) << read.err;
    EXPECT_NE(notes[0].find("built-in simulator on tcp:127.0.0.1:"), std::string::npos);
    EXPECT_NE(read.out.find("0x1234"), std::string::npos) << read.out;
    EXPECT_NE(read.out.find("-1"), std::string::npos) << read.out;

    // Its counter moves, so a poll marks it changed.
    Outcome poll = runTalven({"poll", "D100:1", "--cycles", "2", "--interval", "300", "--format", "json"});
    ASSERT_EQ(poll.exitCode, 0) << describe(poll);
    std::vector<std::string> cycles = lines(poll.out);
    ASSERT_EQ(cycles.size(), 2u);
    // The first cycle has no earlier value to compare with, so nothing is marked. By the second,
    // 300 ms later, the counter in D100 has moved on.
    EXPECT_EQ(json::parse(cycles[0])["ranges"][0]["elements"][0]["changed"], false);
    EXPECT_EQ(json::parse(cycles[1])["ranges"][0]["elements"][0]["changed"], true);
}

TEST(Info, DescribesTheDriverAndItsAreasFromTheDriver) {
    Outcome info = runTalven({"info", "--format", "json"});
    ASSERT_EQ(info.exitCode, 0) << describe(info);
    json document = json::parse(info.out);
    EXPECT_EQ(document["driver"]["name"], "TALVEN");
    // Keyed by area name, so the checks do not depend on the order of the list. A name listed
    // twice would collapse into one entry and lower the count checked below.
    std::map<std::string, json> areas;
    for (const json &area : document["areas"]) areas[area["area"].get<std::string>()] = area;
    ASSERT_EQ(areas.size(), 22u);
    EXPECT_EQ(areas["X"]["bit_row"], 15);
    EXPECT_EQ(areas["X"]["word_row"], 0);
    EXPECT_EQ(areas["X"]["example"], "X513 -> 102");
    EXPECT_EQ(areas["EX"]["bit_row"], -1);
    EXPECT_EQ(areas["EX"]["word_row"], 4);
    EXPECT_EQ(areas["D"]["access"], "word");
    EXPECT_EQ(areas["TU"]["access"], "bit");
    std::map<int, json> geometry;
    for (const json &row : document["devices"]) geometry[row["device"].get<int>()] = row["geometry"];
    // The numbers 0 to 37 are 38 rows; without the seven from 23 to 29 and without 37, 30 remain.
    EXPECT_EQ(geometry.size(), 30u);  // rows 23-29 and 37 are empty
    EXPECT_EQ(geometry[32], json::array({16, 64, 64}));
    EXPECT_EQ(geometry[15], json::array({1, 256, 256}));

    Outcome table = runTalven({"info"});
    ASSERT_EQ(table.exitCode, 0) << describe(table);
    EXPECT_NE(table.out.find("TALVEN Driver"), std::string::npos);
}

// ------------------------------------------------------------ failures

// Bad arguments are refused before the driver sees anything: with the
// trace on, not even the channel's initialisation shows.
struct UsageCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char *name;
    std::vector<std::string> arguments;
    const char *message;
};

// The simulator is there so that the port is good and the arguments under test are the sole cause
// of failure. One process serves all cases, since none of them should send it anything.
class UsageErrors : public ::testing::TestWithParam<UsageCase> {
protected:
    static void SetUpTestSuite() { sim_ = new SimProcess({}); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    static SimProcess *sim_;
};

SimProcess *UsageErrors::sim_ = nullptr;

TEST_P(UsageErrors, AreOneLineAndExitTwoWithNothingSent) {
    ASSERT_TRUE(sim_->started());
    // With `--trace` on, traffic would leave lines on standard error, so a single line without the
    // word "trace" means that nothing was sent. The common options come first, so a case can begin
    // with options of its own, such as `--unit`.
    Outcome outcome = runTalven(with({"--port", sim_->tcp(), "--trace"}, GetParam().arguments));
    EXPECT_EQ(outcome.exitCode, EXIT_USAGE) << describe(outcome);
    std::vector<std::string> said = lines(outcome.err);
    ASSERT_EQ(said.size(), 1u) << outcome.err;
    EXPECT_EQ(said[0].rfind("talven: ", 0), 0u);
    EXPECT_NE(said[0].find(GetParam().message), std::string::npos) << said[0];
    EXPECT_EQ(outcome.err.find("trace"), std::string::npos);
    EXPECT_TRUE(outcome.out.empty()) << outcome.out;
}

// Several cases sit just past a limit. 65536 is one more than a word holds and -32769 one less
// than its signed minimum of -32768. Bit 16 follows the last bit, 15. A count of 65537 is one
// above the maximum. D99999 is itself a five-digit address, but a count of 2 reaches 100000, which
// has six digits. Others depend on the framing: the TS5 and TP5 writes are refused under -F0,
// which is why those cases name their unit.
INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageErrors,
    ::testing::Values(
        UsageCase{"UnknownArea", {"read", "Q100"}, "unknown area \"Q\""},
        UsageCase{"NoAddress", {"read", "D"}, "decimal address"},
        UsageCase{"CountZero", {"read", "D100:0"}, "count must be 1 to 65536"},
        UsageCase{"WordTooLarge", {"write", "D100", "65536"}, "\"65536\" is no 16-bit word"},
        UsageCase{"NegativeTooSmall", {"write", "D100", "-32769"}, "is no 16-bit word"},
        UsageCase{"BitNotZeroOrOne", {"write", "M5", "1", "2"}, "\"2\" is no bit"},
        UsageCase{"BitOfABitArea", {"read", "X5.3"}, "counted in bits"},
        UsageCase{"BitNamedForWordAccess", {"--words", "read", "D100.5"}, "names a bit"},
        UsageCase{"BitNumberTooLarge", {"read", "D100.16"}, ".0 to .15"},
        UsageCase{"BeyondAsciiAddress", {"read", "D99999", "2"}, "five address digits"},
        UsageCase{"CpuMissing", {"--unit", "-F0", "read", "D1"}, "CPU -C1 to -C4"},
        UsageCase{"CpuTooLarge", {"--unit", "-C5", "read", "D1"}, "CPU -C1 to -C4"},
        UsageCase{"FramingNotBinary", {"--unit", "-C1 -F2", "read", "D1"}, "framing -F is 0"},
        UsageCase{"BinaryWriteToTimerStatus", {"--unit", "-C1 -F0", "write", "TS5", "1"}, "no write for TS"},
        UsageCase{"BinaryNegativePreset", {"--unit", "-C1 -F0", "write", "TP5", "-1"}, "no negative value"},
        UsageCase{"UnknownOption", {"read", "D1", "--colour"}, "--colour"},
        UsageCase{"UnknownCommand", {"frob", "D1"}, "unknown command \"frob\""},
        UsageCase{"CountNotANumber", {"read", "D100", "abc"}, "the count \"abc\" is wrong"},
        UsageCase{"CountTooLarge", {"read", "D100", "65537"}, "the count \"65537\" is wrong"},
        UsageCase{"TimeoutBeyondTheDriversField", {"--timeout", "40000", "read", "D1"}, "1 to 32767"},
        UsageCase{"OctalDigitTooLarge", {"write", "D100", "0o8"}, "\"0o8\" is no 16-bit word"},
        UsageCase{"DisplaysExcludeEachOther", {"--hex", "--signed", "read", "D1"}, "excludes"},
        UsageCase{"BadFormat", {"read", "D1", "--format", "xml"}, "xml"}),
    [](const auto &usage) { return std::string(usage.param.name); });

// The five names are wrong in different ways: empty, without a port number, with port 0, with an
// unknown scheme, and with a parity letter that does not exist.
TEST(PortNames, BadOnesAreUsageErrors) {
    // An empty name is no request for the built-in simulator: a script's
    // empty variable must not read simulated data.
    for (const char *port :
         {"", "tcp:127.0.0.1", "tcp:127.0.0.1:0", "udp:127.0.0.1:5000", "serial:/dev/ttyS0:9600,8X1"}) {
        Outcome outcome = runTalven({"--port", port, "read", "D1"});
        EXPECT_EQ(outcome.exitCode, EXIT_USAGE) << port << "\n" << describe(outcome);
        EXPECT_NE(outcome.err.find("--port"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("built-in simulator on"), std::string::npos) << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
}

// A loopback port that listens but never completes a connection: its one
// place in the accept queue is taken, so the kernel drops further
// connection requests and the connecting side waits without an answer.
class SilentLoopbackPort {
public:
    // The order matters. Binding to port 0 lets the kernel choose, and getsockname writes the
    // chosen port back into `address`, which the filler needs for its connect. With a backlog of
    // 0, Linux queues one connection, and the filler keeps that place because nothing here calls
    // accept. Its own connect still returns, as the kernel completes the handshake without an
    // accept.
    SilentLoopbackPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(filler_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    // The object has to outlive the command run. Once the listener is closed, a connection attempt
    // is refused at once rather than left waiting, which is a different error with a different
    // message.
    ~SilentLoopbackPort() {
        ::close(filler_);
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    int port_ = 0;
};
TEST(Help, ListsTheCommandsAndTheExitCodes) {
    Outcome help = runTalven({"--help"});
    EXPECT_EQ(help.exitCode, 0) << describe(help);
    for (const char *text : {"read", "poll", "--timeout", "--signed", "Exit codes:", "  4  time-out",
                             "  5  the controller answered", "poll exits with the code of the last failure"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

TEST(ConnectionErrors, UnreachablePortsExitThreeWithinTheTimeout) {
    SilentLoopbackPort silentPort;
    std::string silent = "tcp:127.0.0.1:" + std::to_string(silentPort.port());
    // Two limits apply: the command should give up after 300 ms, and the runner kills it after 20
    // s. A kill would yield exit code -1, not 3, so a command that hangs fails here.
    Outcome tcp = runTalven({"--port", silent, "--timeout", "300", "read", "D1"}, std::chrono::seconds(20));
    EXPECT_EQ(tcp.exitCode, EXIT_CONNECTION) << describe(tcp);
    EXPECT_NE(tcp.err.find("talven: no connection to " + silent + " within 300 ms"), std::string::npos) << tcp.err;
    EXPECT_EQ(lines(tcp.err).size(), 1u) << tcp.err;

    // Refused: at once, whatever the time-out, with the reason; the
    // runtime's own line says it goes on trying.
    std::string closed = "tcp:127.0.0.1:" + std::to_string(closedLoopbackPort());
    // The command's time-out of 20 s is longer than both the 10 s allowed here and the runner's 15
    // s. A command that waited it out would be killed and fail on the exit code as well.
    auto started = std::chrono::steady_clock::now();
    Outcome refused = runTalven({"--port", closed, "--timeout", "20000", "read", "D1"}, std::chrono::seconds(15));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(refused.exitCode, EXIT_CONNECTION) << describe(refused);
    EXPECT_NE(refused.err.find("the connection was refused (host status 0x2008, internal error 0x3013)"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(closed + ": connection refused"), std::string::npos) << refused.err;

    Outcome serial = runTalven({"--port", "serial:/dev/talven-no-such-device", "read", "D1"});
    EXPECT_EQ(serial.exitCode, EXIT_CONNECTION) << describe(serial);
    // The driver's own message about the failed open comes first: standard
    // error is never silenced.
    std::vector<std::string> said = lines(serial.err);
    ASSERT_EQ(said.size(), 2u) << serial.err;
    EXPECT_NE(said[0].find("TALVEN : Error 0x3004 on opening 'serial:/dev/talven-no-such-device'"), std::string::npos)
        << said[0];
    EXPECT_NE(said[1].find("cannot be opened (host status 0x2008, internal error 0x3004)"), std::string::npos)
        << said[1];
}

// The parameter file reaches the driver: its connection wait ends before
// the command's own.
TEST(ConnectionErrors, TheParameterFileSetsTheDriversConnectionWait) {
    // 200 ms here stands against 20 s on the command line. The two waits are far apart and the
    // expected message names ConnTimeout, so it is clear which of them ended the attempt.
    std::string file = writeTempFile("params.ini", "[TALVEN]\nConnTimeout = 200\n");
    SilentLoopbackPort silentPort;
    std::string silent = "tcp:127.0.0.1:" + std::to_string(silentPort.port());
    Outcome outcome =
        runTalven({"--port", silent, "--params", file, "--timeout", "20000", "read", "D1"}, std::chrono::seconds(15));
    EXPECT_EQ(outcome.exitCode, EXIT_CONNECTION) << describe(outcome);
    EXPECT_NE(outcome.err.find("within the driver's ConnTimeout (host status 0x2008, internal error 0x14)"),
              std::string::npos)
        << outcome.err;
    std::remove(file.c_str());

    Outcome missing = runTalven({"--params", "/nonexistent/talven.ini", "read", "D1"});
    EXPECT_EQ(missing.exitCode, EXIT_USAGE) << describe(missing);
}

// Frame 1 on each connection is the unit's probe, frame 2 the first read.
TEST(AnswerErrors, TimeOutsControllerErrorsAndWrongAnswersHaveTheirOwnExitCodes) {
    // `sim` holds the simulator's options and `command` what follows `--port`; `message` is a
    // fragment of the one line expected on standard error.
    struct Case {
        std::vector<std::string> sim;
        std::vector<std::string> command;
        int exitCode;
        std::string message;
    };
    // Disturbing frame 2 makes the command's own request fail, disturbing frame 1 the probe. The
    // delay of 3000 ms is ten times the 300 ms time-out. The third case needs no option, since a
    // plain simulator rejects D70000 by itself. In the internal error, the controller's code and
    // detail form the last four digits: error 52 with detail 00 gives 0x105200, and error 02 gives
    // 0x100200.
    const Case cases[] = {
        {{"--delay", "3000", "--delay-at", "2"},
         {"--timeout", "300", "read", "D100"},
         EXIT_TIMEOUT,
         "talven: read D100 (1 word): no answer within 300 ms"},
        {{"--delay", "3000", "--delay-at", "1"},
         {"--timeout", "300", "read", "D100"},
         EXIT_TIMEOUT,
         "(probe read of D1): no answer within 300 ms"},
        {{},
         {"read", "D70000"},
         EXIT_CONTROLLER,
         "talven: read D70000 (1 word): the controller answered error 02, detail 00 "
         "(host status 0x2009, internal error 0x100200)"},
        {{"--error-at", "2", "--error-code", "52"},
         {"write", "M7", "1"},
         EXIT_CONTROLLER,
         "talven: write M7 (1 bit): the controller answered error 52, detail 00 "
         "(host status 0x2008, internal error 0x105200)"},
        {{"--wrong-cpu-at", "2"},
         {"read", "D100"},
         EXIT_BAD_ANSWER,
         "the answer names another CPU than the unit's (host status 0x2008, internal error 0x200001)"},
    };
    // The faults are start options, so each case gets a simulator of its own, stopped at the end
    // of the loop body.
    for (const Case &c : cases) {
        SimProcess sim(c.sim);
        ASSERT_TRUE(sim.started());
        Outcome outcome = runTalven(with({"--port", sim.tcp()}, c.command));
        EXPECT_EQ(outcome.exitCode, c.exitCode) << describe(outcome);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_EQ(lines(outcome.err).size(), 1u) << outcome.err;
    }
}

TEST(Poll, GoesOnThroughAFailedCycleAndCountsIt) {
    // Frames: 1 probe, 2 cycle 1, 3 cycle 2 (error), 4 cycle 3.
    SimProcess sim({"--error-at", "3", "--error-code", "52"});
    ASSERT_TRUE(sim.started());
    Outcome outcome =
        runTalven({"--port", sim.tcp(), "poll", "D100:2", "--cycles", "3", "--interval", "30", "--format", "json"});
    // The third cycle succeeds, yet the run ends with the code of the last failure, as the help
    // text says.
    EXPECT_EQ(outcome.exitCode, EXIT_CONTROLLER) << describe(outcome);
    std::vector<std::string> cycles = lines(outcome.out);
    ASSERT_EQ(cycles.size(), 3u) << outcome.out;
    // `errors` is a running count for the range, so it stays at 1 in the cycle that works again,
    // while `ok` speaks of the present cycle alone.
    json failed = json::parse(cycles[1])["ranges"][0];
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["errors"], 1);
    EXPECT_EQ(failed["error"]["exit"], EXIT_CONTROLLER);
    json recovered = json::parse(cycles[2])["ranges"][0];
    EXPECT_EQ(recovered["ok"], true);
    EXPECT_EQ(recovered["errors"], 1);
}

TEST(Poll, KeepsItsRateWhenReadsTakeTime) {
    // Every answer waits 80 ms. Cycles that slept a whole interval after
    // their reads would start 80 ms later each time, 400 ms late by the
    // sixth.
    SimProcess sim({"--delay", "80"});
    ASSERT_TRUE(sim.started());
    Outcome outcome =
        runTalven({"--port", sim.tcp(), "poll", "D1:1", "--cycles", "6", "--interval", "200", "--format", "json"});
    ASSERT_EQ(outcome.exitCode, 0) << describe(outcome);
    std::vector<std::string> cycles = lines(outcome.out);
    ASSERT_EQ(cycles.size(), 6u);
    json last = json::parse(cycles[5]);
    double scheduled = last["scheduled_ms"].get<double>();
    // A cycle that overran its slot moves the next one to the next slot.
    EXPECT_EQ(scheduled, 200.0 * (5 + last["skipped"].get<int>()));
    EXPECT_GE(last["started_ms"].get<double>(), scheduled);
    // The start must fall within the cycle's own slot. A lag that grew by 80 ms per cycle would
    // have reached 400 ms, two whole slots, and fail here.
    EXPECT_LT(last["started_ms"].get<double>(), scheduled + 200.0);
}

TEST(TraceAndStatistics, ShowEveryFrameAndThePortCounters) {
    SimProcess sim({});
    ASSERT_TRUE(sim.started());
    Outcome outcome = runTalven({"--port", sim.tcp(), "--trace", "--stats", "read", "D100", "2"});
    ASSERT_EQ(outcome.exitCode, 0) << describe(outcome);
    // The 16 bytes are 01, WRD, D00100, a comma, 02 and CR LF: 2 + 3 + 6 + 1 + 2 + 2. The text
    // column shows CR and LF as dots.
    EXPECT_NE(outcome.err.find("trace Transmit         16 bytes  30 31 57 52 44 44 30 30 31 30 30 2C 30 32 0D 0A  "
                               "|01WRDD00100,02..|"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find("trace Received"), std::string::npos);
    // Two requests: the unit's probe and the read, which fetches both words in one frame.
    EXPECT_NE(outcome.err.find("Total Requests         2"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Total Responses        2"), std::string::npos) << outcome.err;
    // Standard output holds only the data.
    EXPECT_EQ(outcome.out.find("trace"), std::string::npos);
}

// ------------------------------------------------------------ values as people read them

TEST(Display, WordsShowUnsignedByDefaultAndInTheChosenForm) {
    // The built-in simulator holds 0x1234 at D102 and 0xFFFF at D103.
    Outcome table = runTalven({"read", "D102", "2"});
    ASSERT_EQ(table.exitCode, 0) << describe(table);
    std::vector<std::string> rows = lines(table.out);
    ASSERT_EQ(rows.size(), 3u) << table.out;
    EXPECT_EQ(rows[0], "element  value     hex  signed");
    EXPECT_EQ(rows[2], "D103     65535  0xFFFF      -1");

    // With a display flag one value column remains instead of three. It is right-aligned and at
    // least as wide as its heading: "signed" has one letter more than "value", so 4660 stands one
    // place further right.
    const std::pair<const char *, std::vector<std::string>> forms[] = {
        {"--unsigned", {"element  value", "D102      4660", "D103     65535"}},
        {"--signed", {"element  signed", "D102       4660", "D103         -1"}},
        {"--hex", {"element     hex", "D102     0x1234", "D103     0xFFFF"}},
    };
    for (const auto &[flag, expected] : forms) {
        Outcome shown = runTalven({flag, "read", "D102", "2"});
        ASSERT_EQ(shown.exitCode, 0) << describe(shown);
        EXPECT_EQ(lines(shown.out), expected) << flag;
    }

    Outcome poll = runTalven({"--signed", "poll", "D103:1", "--cycles", "1"});
    ASSERT_EQ(poll.exitCode, 0) << describe(poll);
    EXPECT_NE(poll.out.find("D103=-1"), std::string::npos) << poll.out;
    // Programs get every form whatever is shown.
    Outcome asJson = runTalven({"--hex", "read", "D103", "--format", "json"});
    EXPECT_EQ(json::parse(asJson.out)["elements"][0]["value"], 65535);
    EXPECT_EQ(json::parse(asJson.out)["elements"][0]["signed"], -1);
}

TEST(Display, WordsAreWrittenInDecimalHexBinaryAndOctal) {
    SimProcess sim({});
    ASSERT_TRUE(sim.started());
    // 0o17 is 8 + 7 = 15, 0x1F is 16 + 15 = 31, and 0b101 is 4 + 1 = 5. -1 and 65535 are the same
    // 16-bit pattern, 0xFFFF, and so read back alike.
    Outcome wrote = runTalven({"--port", sim.tcp(), "write", "D10", "0o17", "0x1F", "0b101", "-1", "65535"});
    ASSERT_EQ(wrote.exitCode, 0) << describe(wrote);
    Outcome back = runTalven({"--port", sim.tcp(), "read", "D10", "5", "--format", "json"});
    EXPECT_EQ(valuesOf(back), (std::vector<int>{15, 31, 5, 65535, 65535}));
}

// ------------------------------------------------------------ the ends of areas, X and Y

TEST(BitReads, ReachTheLastBitsOfAnAreaInBothFramings) {
    // The six M bits start at wire address 65530 and end at 65535, the largest 16-bit number; as
    // names they are one lower, M65529 to M65534. The Y line puts 1 1 0 1 at wire addresses 253 to
    // 256, across the place where the names jump.
    std::string file = writeTempFile("end.txt", "1 M 65530 1 0 1 0 1 1\n1 Y 253 1 1 0 1\n");
    SimProcess sim({"--memory", file});
    ASSERT_TRUE(sim.started());
    for (const char *unit : {"-C1 -F1", "-C1 -F0"}) {
        SCOPED_TRACE(unit);
        Outcome last = runTalven({"--port", sim.tcp(), "--unit", unit, "read", "M65529", "6", "--format", "json"});
        ASSERT_EQ(last.exitCode, 0) << describe(last);
        EXPECT_EQ(valuesOf(last), (std::vector<int>{1, 0, 1, 0, 1, 1}));
        Outcome one = runTalven({"--port", sim.tcp(), "--unit", unit, "read", "M65534", "--format", "json"});
        ASSERT_EQ(one.exitCode, 0) << describe(one);
        EXPECT_EQ(valuesOf(one), (std::vector<int>{1}));

        // Consecutive wire addresses; each named as it is read alone.
        Outcome run = runTalven({"--port", sim.tcp(), "--unit", unit, "read", "Y250", "8", "--format", "json"});
        ASSERT_EQ(run.exitCode, 0) << describe(run);
        // Y254 is wire address 255 and Y1079 is 256: the wire goes on by one while the name jumps
        // by 825. Counting names up from Y250 would be wrong from the sixth bit on.
        EXPECT_EQ(namesOf(run),
                  (std::vector<std::string>{"Y250", "Y251", "Y252", "Y253", "Y254", "Y1079", "Y1080", "Y1081"}));
        // The run covers wire addresses 251 to 258. The four bits from the file sit at 253 to 256,
        // so two zeros stand before them and two after.
        EXPECT_EQ(valuesOf(run), (std::vector<int>{0, 0, 1, 1, 0, 1, 0, 0}));
        Outcome alone = runTalven({"--port", sim.tcp(), "--unit", unit, "read", "Y1079", "--format", "json"});
        ASSERT_EQ(alone.exitCode, 0) << describe(alone);
        EXPECT_EQ(json::parse(alone.out)["elements"][0]["wire"], 256);
        EXPECT_EQ(valuesOf(alone), (std::vector<int>{1}));
    }
    std::remove(file.c_str());
}

// ------------------------------------------------------------ time-outs, starts, warnings

// --timeout is the driver's response time-out: a lost answer is the
// driver's time-out (counted in --stats), and the next cycles go out and
// are answered at once instead of waiting behind the driver's own timer.
TEST(TimeOut, IsTheDriversAndALostAnswerHoldsNothingBack) {
    SimProcess sim({"--drop-at", "2"});  // frame 1 is the probe
    ASSERT_TRUE(sim.started());
    // Frame 2 is the first cycle's read, whose answer is dropped. Its time-out of 300 ms spans
    // three intervals of 100 ms, so the cycles after it show whether the driver is free again.
    Outcome outcome = runTalven({"--port", sim.tcp(), "--timeout", "300", "--stats", "poll", "D100:1", "--cycles", "3",
                                 "--interval", "100", "--format", "json"},
                                std::chrono::seconds(20));
    EXPECT_EQ(outcome.exitCode, EXIT_TIMEOUT) << describe(outcome);
    std::vector<std::string> cycles = lines(outcome.out);
    ASSERT_EQ(cycles.size(), 3u) << outcome.out;
    json first = json::parse(cycles[0])["ranges"][0];
    EXPECT_EQ(first["ok"], false);
    EXPECT_EQ(first["error"]["message"],
              "read D100 (1 word): no answer within 300 ms (host status 0x2008, internal error 0x14)");
    EXPECT_LT(first["response_ms"].get<double>(), 2000.0);  // the driver's time-out, not its default 5000 ms
    for (std::size_t i = 1; i < 3; ++i) {
        json later = json::parse(cycles[i]);
        EXPECT_EQ(later["ranges"][0]["ok"], true) << cycles[i];
        // The bound lies below the 300 ms time-out, so a read that had to wait out another full
        // one would not pass.
        EXPECT_LT(later["ranges"][0]["response_ms"].get<double>(), 250.0) << cycles[i];
    }
    EXPECT_NE(outcome.err.find("time-outs              1"), std::string::npos) << outcome.err;
}

// Poll rides out a start that fails, as it rides out failures later.
TEST(Poll, KeepsTryingWhenTheStartFails) {
    std::string closed = "tcp:127.0.0.1:" + std::to_string(closedLoopbackPort());
    // Nothing listens on the port, so neither cycle gets a connection. The poll must still print a
    // line for both rather than end at the first.
    Outcome noLine = runTalven({"--port", closed, "--timeout", "200", "poll", "D1:1", "--cycles", "2", "--interval",
                                "50", "--format", "json"},
                               std::chrono::seconds(20));
    EXPECT_EQ(noLine.exitCode, EXIT_CONNECTION) << describe(noLine);
    std::vector<std::string> cycles = lines(noLine.out);
    ASSERT_EQ(cycles.size(), 2u) << describe(noLine);
    for (const std::string &cycle : cycles) {
        json range = json::parse(cycle)["ranges"][0];
        EXPECT_EQ(range["ok"], false);
        EXPECT_EQ(range["error"]["exit"], EXIT_CONNECTION);
        std::string message = range["error"]["message"].get<std::string>();
        EXPECT_NE(message.find(closed), std::string::npos) << message;
        EXPECT_NE(message.find("the connection was refused"), std::string::npos) << message;
    }
    // A failed start counts like a failed read, one for each cycle, which makes 2 after the
    // second.
    EXPECT_EQ(json::parse(cycles[1])["ranges"][0]["errors"], 2);

    // The unit's probe answered with an error: the next cycle opens it again.
    SimProcess sim({"--error-at", "1", "--error-code", "52"});
    ASSERT_TRUE(sim.started());
    Outcome probe =
        runTalven({"--port", sim.tcp(), "poll", "D1:1", "--cycles", "2", "--interval", "50", "--format", "json"});
    EXPECT_EQ(probe.exitCode, EXIT_CONTROLLER) << describe(probe);
    cycles = lines(probe.out);
    ASSERT_EQ(cycles.size(), 2u) << describe(probe);
    // The command polls D1 and the probe reads D1 too. Only the words "probe read" tell that the
    // failure came while the unit was being opened, not in the cycle's own read.
    EXPECT_NE(json::parse(cycles[0])["ranges"][0]["error"]["message"].get<std::string>().find("probe read of D1"),
              std::string::npos);
    EXPECT_EQ(json::parse(cycles[1])["ranges"][0]["ok"], true);
}

// The runtime's warnings about the parameter file reach the user.
TEST(Warnings, OfTheRuntimeAreShownOnStandardError) {
    SimProcess sim({});
    ASSERT_TRUE(sim.started());
    // "soon" is text where a number is expected. The run still has to end with 0: a wrong setting
    // is warned about, whereas a parameter file that does not exist is a usage error.
    std::string file = writeTempFile("warn.ini", "[TALVEN]\nConnTimeout = soon\n");
    Outcome outcome = runTalven({"--port", sim.tcp(), "--params", file, "read", "D1"});
    EXPECT_EQ(outcome.exitCode, 0) << describe(outcome);
    EXPECT_NE(outcome.err.find("talven: TALVEN runtime: "), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("ConnTimeout = 'soon' is not a 32-bit integer"), std::string::npos) << outcome.err;
    std::remove(file.c_str());
}

}  // namespace
}  // namespace talven::test
