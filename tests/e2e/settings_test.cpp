// The settings file is read before main: whatever stands in the working
// directory under its name, the server starts with one line about it.

#include "harness.h"

#include "tests/support/hostilefiles.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using vko::testing::HostileKind;

TEST(ServerSettings, WhatIsNotASettingsFileGivesOneLineAndTheDefaults)
{
    const std::string settings = "[all]\nworkmanager_disabled = true\n";
    struct Case {
        const char *name;
        std::optional<HostileKind> kind;   // else the text is written
        std::string text;
        const char *reason;   // null: read without a word
    };
    std::vector<Case> cases;
    for (const vko::testing::HostileSettingsEntry &entry : vko::testing::HOSTILE_SETTINGS_ENTRIES)
        cases.push_back({entry.name, entry.kind, "", entry.reason});
    cases.insert(cases.end(), {
        {"16 MB of comments", std::nullopt, settings + std::string(16 << 20, '#'), "is larger than 1 MB"},
        {"a program", std::nullopt, "\x7f" "ELF\x02\x01\x01", "is not a text file"},
        {"settings", std::nullopt, settings, nullptr},
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vko::testing::TempDir tree;
        if (c.kind && !vko::testing::make_hostile(*c.kind, tree / "veskox.cfg")) {
            std::printf("%s: cannot be made on this machine, left out\n", c.name);
            continue;
        }
        if (!c.kind)
            std::ofstream(tree / "veskox.cfg", std::ios::binary) << c.text;
        const vko_e2e::ServerRun run = vko_e2e::run_server(tree.path(), {}, 30);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const std::string output = run.out + run.err;
        EXPECT_NE(output.find("Corvalen - Dedicated Server 1.0.0.0\n"), std::string::npos) << output;
        const std::string line =
            c.reason ? std::string("[ConfigFile] veskox.cfg ") + c.reason + ", using the defaults\n" : std::string();
        EXPECT_EQ(run.err.find("[ConfigFile]"), c.reason ? run.err.find(line) : std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("[ConfigFile]", run.err.find("[ConfigFile]") + 1), std::string::npos) << run.err;
    }
    // None of them was read into memory: every child stayed small.
    rusage children{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
    EXPECT_LT(children.ru_maxrss, 512L * 1024) << "KB";
}

} // namespace
