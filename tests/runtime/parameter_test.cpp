// ParamGetInt over the INI file the host names.
#include <gtest/gtest.h>
#include <unistd.h>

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
    writeFile(
        "; the driver's parameters\n"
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
        "ConnTimeout = 9999\n"
        "[Later]\n"
        "Elsewhere = 8\n");
    struct Case {
        const char *key;
        int32_t expected;
    };
    const Case cases[] = {
        {"MaxTimeouts", 5},
        {"ConnTimeout", 1500},  // first of two, and not the [Other] one
        {"MaxOutStanding", 16},  // keys and sections compare without case
        {"Negative", -42},
        {"Padded", 10},  // decimal, whatever the leading zero
        {"Elsewhere", -7},
        {"Missing", -7},
    };
    for (const Case &c : cases) EXPECT_EQ(get(c.key), c.expected) << c.key;
    EXPECT_EQ(get("Elsewhere", -7, "Later"), 8);
}

TEST_F(ParameterFile, BadValuesFallBackToTheDefaultWithAWarning) {
    writeFile(
        "[TALVEN]\n"
        "Letters = abc\n"
        "Empty =\n"
        "Trailing = 12abc\n"
        "TooLarge = 99999999999\n"
        "BarePrefix = 0x\n"
        "Fine = 7\n");
    for (const char *key : {"Letters", "Empty", "Trailing", "TooLarge", "BarePrefix"}) {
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
