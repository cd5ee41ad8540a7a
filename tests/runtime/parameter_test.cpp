// ParamGetInt over the INI file the host names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "runtime_fixture.h"

namespace talven::testing {
namespace {

class ParameterFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/talven-params-XXXXXX";
        int descriptor = mkstemp(pattern);
        ASSERT_GE(descriptor, 0);
        ::close(descriptor);
        path_ = pattern;
    }
    void TearDown() override {
        talvenRuntimeSetParameterFile("");
        std::remove(path_.c_str());
    }
    void writeFile(const std::string &text) {
        std::ofstream(path_, std::ios::trunc) << text;
        ASSERT_EQ(talvenRuntimeSetParameterFile(path_.c_str()), 0);
    }
    int32_t get(const char *key, int32_t fallback = -7, const char *section = "TALVEN") {
        return ops().paramGetInt(section, key, fallback);
    }
    std::string path_;
};

TEST_F(ParameterFile, NoFileGivesEveryDefault) {
    ASSERT_EQ(talvenRuntimeSetParameterFile(""), 0);
    EXPECT_EQ(get("MaxTimeouts", 3), 3);
    EXPECT_EQ(get("ConnTimeout", 20000), 20000);
}

TEST_F(ParameterFile, ReadsValuesOfTheNamedSection) {
    writeFile("; the driver's parameters\n"
              "[Other]\n"
              "ConnTimeout = 1\n"
              "\n"
              "  [ talven ]  \n"
              "# comment\n"
              "MaxTimeouts=5\n"
              "  ConnTimeout   =   1500  \n"
              "maxoutstanding = 0x10\n"
              "Negative = -42\n"
              "Padded = 010\n"
              "Eight = 08\n"
              "Hundreds = -0800\n"
              "Commented = 5000   ; ms\n"
              "ConnTimeout = 9999\n"
              "[Later]\n"
              "Elsewhere = 8\n");
    struct Case {
        const char *key;
        int32_t expected;
    };
    const Case cases[] = {
        {"MaxTimeouts", 5},     {"ConnTimeout", 1500},                       // first of two, and not the [Other] one
        {"MaxOutStanding", 16},                                              // keys and sections compare without case
        {"Negative", -42},      {"Padded", 10},                              // decimal, whatever the leading zero
        {"Eight", 8},           {"Hundreds", -800},    {"Commented", 5000},  // a comment after the value
        {"Elsewhere", -7},      {"Missing", -7},
    };
    for (const Case &c : cases) EXPECT_EQ(get(c.key), c.expected) << c.key;
    EXPECT_EQ(get("Elsewhere", -7, "Later"), 8);
}

TEST_F(ParameterFile, BadValuesFallBackToTheDefaultWithAWarning) {
    writeFile("[TALVEN]\n"
              "Letters = abc\n"
              "Empty =\n"
              "Trailing = 12abc\n"
              "TooLarge = 99999999999\n"
              "BarePrefix = 0x\n"
              "SignTwice = +-5\n"
              "HexSign = 0x-5\n"
              "Glued = 5;ms\n"
              "Fine = 7\n");
    for (const char *key :
         {"Letters", "Empty", "Trailing", "TooLarge", "BarePrefix", "SignTwice", "HexSign", "Glued"}) {
        SCOPED_TRACE(key);
        LogCapture log;
        EXPECT_EQ(get(key, 321), 321);
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(key), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("321"), std::string::npos) << lines[0];
    }
    LogCapture quiet;
    EXPECT_EQ(get("Fine", 321), 7);
    EXPECT_EQ(get("Missing", 321), 321);  // a missing key is no warning
    EXPECT_TRUE(quiet.lines().empty());
}

// Lines are whole: one longer than 1023 bytes is skipped with a warning,
// and no piece of it is read as a line of its own.
TEST_F(ParameterFile, LinesAreTakenWhole) {
    const std::string pad(1022, ' ');
    struct Case {
        const char *what;
        std::string text;
        const char *key;
        int32_t expected;
        int longLine;  // the line warned about, 0 for none
    };
    const Case cases[] = {
        {"commented-out key past byte 1023", "[TALVEN]\n;" + pad + "ConnTimeout = 1\nConnTimeout = 5\n", "ConnTimeout",
         5, 2},
        {"section header past byte 1023", "[TALVEN]\nNote = " + std::string(1016, 'x') + "[OTHER]\nMaxTimeouts = 6\n",
         "MaxTimeouts", 6, 2},
        {"line of exactly 1023 bytes", "[TALVEN]\nExact =" + std::string(1023 - 9, ' ') + "9\n", "Exact", 9, 0},
        {"byte-order mark before the section", "\xEF\xBB\xBF[TALVEN]\nMaxTimeouts = 4\n", "MaxTimeouts", 4, 0},
        {"carriage returns", "[TALVEN]\r\nMaxTimeouts = 4\r\n", "MaxTimeouts", 4, 0},
        {"no line feed at the end", "[TALVEN]\nMaxTimeouts = 3", "MaxTimeouts", 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(c.text);
        LogCapture log;
        EXPECT_EQ(get(c.key), c.expected);
        EXPECT_EQ(get(c.key), c.expected);
        std::vector<std::string> lines = log.lines();
        if (c.longLine == 0) {
            EXPECT_TRUE(lines.empty()) << lines[0];
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);  // once per version of the file
        EXPECT_NE(lines[0].find(path_ + ":" + std::to_string(c.longLine) + ": line longer than 1023 bytes"),
                  std::string::npos)
            << lines[0];
    }
}

// Only a regular file of at most 1 MiB is read; anything else gives every
// default and one warning, and never blocks (a FIFO without a writer,
// /dev/zero).
TEST_F(ParameterFile, OnlyBoundedRegularFilesAreRead) {
    std::string fifo = path_ + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string large = path_ + ".large";
    {
        std::ofstream out(large);
        out << "[TALVEN]\nMaxTimeouts = 9\n" << std::string((1 << 20) + 1, ';');
    }
    struct Case {
        std::string path;
        const char *why;
    };
    const Case cases[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"/tmp", "not a regular file"},
        {large, "larger than 1048576 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        EXPECT_EQ(talvenRuntimeSetParameterFile(c.path.c_str()), -1);
        EXPECT_EQ(get("MaxTimeouts", 3), 3);
        EXPECT_EQ(get("ConnTimeout", 20000), 20000);
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    }
    std::remove(fifo.c_str());
    std::remove(large.c_str());
}

// Parsed once and kept: a file left alone is not read again, and an edit
// of it is still seen at the next call.
TEST_F(ParameterFile, AnEditOfAFileLeftAloneIsSeen) {
    writeFile("[TALVEN]\nConnTimeout = 100\n");
    // Past the time in which an edit may leave the time stamps as they were.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(get("ConnTimeout"), 100);
    EXPECT_EQ(get("ConnTimeout"), 100);
    std::ofstream(path_, std::ios::trunc) << "[TALVEN]\nConnTimeout = 200\n";  // same size
    EXPECT_EQ(get("ConnTimeout"), 200);
}

TEST_F(ParameterFile, IsReadAfreshAtEveryCall) {
    writeFile("[TALVEN]\nConnTimeout = 100\n");
    EXPECT_EQ(get("ConnTimeout"), 100);
    std::ofstream(path_, std::ios::trunc) << "[TALVEN]\nConnTimeout = 200\n";
    EXPECT_EQ(get("ConnTimeout"), 200);
}

TEST_F(ParameterFile, UnreadableFileGivesDefaultsAndOneWarning) {
    std::remove(path_.c_str());
    LogCapture log;
    EXPECT_EQ(talvenRuntimeSetParameterFile(path_.c_str()), -1);
    EXPECT_EQ(get("MaxTimeouts", 3), 3);
    EXPECT_EQ(get("ConnTimeout", 20000), 20000);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(path_), std::string::npos);
}

TEST_F(ParameterFile, EnvironmentNamesTheFileUntilTheHostDoes) {
    std::ofstream(path_, std::ios::trunc) << "[TALVEN]\nMaxTimeouts = 11\n";
    ::setenv("TALVEN_PARAMETER_FILE", path_.c_str(), 1);
    talvenRuntimeSetParameterFile(nullptr);
    EXPECT_EQ(get("MaxTimeouts", 3), 11);
    talvenRuntimeSetParameterFile("");  // the host's choice wins: no file
    EXPECT_EQ(get("MaxTimeouts", 3), 3);
    ::unsetenv("TALVEN_PARAMETER_FILE");
}

}  // namespace
}  // namespace talven::testing
