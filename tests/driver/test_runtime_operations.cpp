// The Windows build's definition files against the list of the runtime's
// operations: the import library the driver links (talvenrt.def) and the
// tests' TALVENRT.DLL (talvenrt_test.def) give every operation of the list
// its ordinal, by ordinal only, and name no operation the list lacks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "host/host_runtime.h"

namespace {

struct Export {
    int ordinal = -1;
    bool noName = false;
};

// The EXPORTS lines of a definition file: "Name @13 NONAME", by name.
// An export written twice keeps the first line and fails the test.
std::map<std::string, Export> exportsOf(const std::string &path) {
    std::ifstream file(path);
    EXPECT_TRUE(file.good()) << path;
    std::map<std::string, Export> exports;
    bool inExports = false;
    for (std::string line; std::getline(file, line);) {
        line = line.substr(0, line.find(';'));
        std::istringstream words(line);
        std::string name;
        if (!(words >> name)) continue;
        if (name == "LIBRARY") continue;
        if (name == "EXPORTS") {
            inExports = true;
            continue;
        }
        if (!inExports) continue;
        Export entry;
        for (std::string word; words >> word;) {
            if (word[0] == '@') entry.ordinal = std::stoi(word.substr(1));
            if (word == "NONAME") entry.noName = true;
        }
        EXPECT_TRUE(exports.emplace(name, entry).second) << path << ": " << name << " twice";
    }
    return exports;
}

const std::map<std::string, int> &listedOperations() {
    static const std::map<std::string, int> listed = {
#define TALVEN_RUNTIME_LISTED(constant, ordinal, name, member, result, parameters, arguments) {#name, ordinal},
        TALVEN_RUNTIME_OPERATIONS(TALVEN_RUNTIME_LISTED)
#undef TALVEN_RUNTIME_LISTED
    };
    return listed;
}

struct DefinitionFile {
    const char *path;                  // from the source tree
    std::map<std::string, int> extra;  // exports beyond the list, by name
};

TEST(RuntimeOperations, DefinitionFilesGiveEveryListedOperationItsOrdinalAndNoOther) {
    const DefinitionFile files[] = {
        {"platform/win32/talvenrt.def", {}},
        {"tests/windows/talvenrt_test.def", {{"TestRuntimeInstall", 100}}},
    };
    for (const DefinitionFile &file : files) {
        SCOPED_TRACE(file.path);
        std::map<std::string, Export> exports = exportsOf(std::string(TALVEN_SOURCE_DIR "/") + file.path);
        for (const auto &[name, ordinal] : listedOperations()) {
            auto found = exports.find(name);
            if (found == exports.end()) {
                ADD_FAILURE() << name << " is missing";
                continue;
            }
            EXPECT_EQ(found->second.ordinal, ordinal) << name;
            EXPECT_TRUE(found->second.noName) << name << " is exported by name";
            exports.erase(found);
        }
        for (const auto &[name, entry] : exports) {
            auto extra = file.extra.find(name);
            EXPECT_TRUE(extra != file.extra.end() && extra->second == entry.ordinal)
                << name << " @" << entry.ordinal << " is not a listed operation";
        }
    }
}

}  // namespace
