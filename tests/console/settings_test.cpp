// The [console] table: what it accepts and how it says what is wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "console/settings.h"

namespace talven::console {
namespace {

// The file name is passed twice, to the parser as the source name and to the settings reader for
// its messages. The result is empty when the text has no console table.
std::optional<Settings> parse(const std::string &text) {
    return settingsFromToml(toml::parse(std::string_view(text), std::string_view("gw.toml")), "gw.toml");
}

// Gives an empty string when the text is accepted, so a faulty row that gets through fails its
// comparison. Only SettingsError is caught; a TOML syntax error would surface as an exception in
// the test.
std::string errorOf(const std::string &text) {
    try {
        parse(text);
    } catch (const SettingsError &e) {
        return e.what();
    }
    return "";
}

TEST(ConsoleSettings, DefaultsAndTokens) {
    EXPECT_FALSE(parse("[gateway]\nid = \"x\"\n"));
    const Settings defaults = *parse("[console]\n");
    EXPECT_EQ(defaults.host, "127.0.0.1");
    EXPECT_EQ(defaults.port, 8470);
    EXPECT_EQ(defaults.token, "");

    ::setenv("TALVEN_SETTINGS_TEST_TOKEN", " abc123 \n", 1);
    const Settings fromEnv =
        *parse("[console]\nlisten = \"0.0.0.0:9000\"\ntoken_env = \"TALVEN_SETTINGS_TEST_TOKEN\"\n");
    EXPECT_EQ(fromEnv.host, "0.0.0.0");
    EXPECT_EQ(fromEnv.port, 9000);
    EXPECT_EQ(fromEnv.token, "abc123");

    const std::string file = ::testing::TempDir() + "console.token";
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before the settings are read.
    std::ofstream(file) << "from-file\n";
    // An IPv6 host holds colons itself; the brackets mark where it ends and are not part of the
    // resulting host.
    const Settings fromFile = *parse("[console]\nlisten = \"[::1]:0\"\ntoken_file = \"" + file + "\"\n");
    EXPECT_EQ(fromFile.host, "::1");
    EXPECT_EQ(fromFile.token, "from-file");
    std::remove(file.c_str());
}

TEST(ConsoleSettings, FaultsNameFileLineAndKey) {
    ::setenv("TALVEN_SETTINGS_TEST_SPACE", "two words", 1);
    ::unsetenv("TALVEN_SETTINGS_TEST_UNSET");
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"[console]\nlisten = \"10.0.0.7:8470\"\n",
         "gw.toml:2: console.listen: 10.0.0.7 is not a loopback address: give token_env or token_file"},
        {"[console]\nlisten = \"127.0.0.1\"\n", "gw.toml:2: console.listen: expected \"HOST:PORT\""},
        {"[console]\nlisten = \"127.0.0.1:70000\"\n",
         "gw.toml:2: console.listen: port must be a number from 0 to 65535"},
        {"[console]\n\nlisten = 8470\n", "gw.toml:3: console.listen: must be a string"},
        {"[console]\nport = 8470\n", "gw.toml:2: console.port: unknown key"},
        {"[console]\nclient_queue = 0\n", "gw.toml:2: console.client_queue: must be from 1 to 100000"},
        {"[console]\ntoken_env = \"TALVEN_SETTINGS_TEST_UNSET\"\n",
         "gw.toml:2: console.token_env: environment variable TALVEN_SETTINGS_TEST_UNSET is not set or empty"},
        {"[console]\ntoken_env = \"TALVEN_SETTINGS_TEST_SPACE\"\n",
         "gw.toml:2: console.token_env: the token may hold printable ASCII except space, ; , \" and \\"},
        {"[console]\ntoken_file = \"/nonexistent/token\"\n",
         "gw.toml:2: console.token_file: cannot read /nonexistent/token"},
        {"[console]\ntoken_env = \"A\"\ntoken_file = \"B\"\n",
         "gw.toml:3: console.token_file: give token_env or token_file, not both"},
        {"console = 1\n", "gw.toml:1: console: must be a table"},
    };
    // The whole message is compared, so wording and position are both fixed by the table.
    for (const auto &c : cases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace talven::console
