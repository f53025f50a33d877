// The settings file is read before main: whatever stands in the working
// directory under its name, the server starts, and runs on the defaults with
// one line about it.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/hostilefiles.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
        {"settings", std::nullopt, settings + "console_server_port = 0\n", nullptr},
    });
    // A tree the Application starts on; the settings file is the case's.
    // Each start takes a while: the cases run side by side.
    std::vector<std::unique_ptr<vko_e2e::StartupTree>> trees;
    std::vector<bool> made;
    for (const Case &c : cases) {
        const vko_e2e::StartupTree &tree = *trees.emplace_back(std::make_unique<vko_e2e::StartupTree>());
        tree.add_application_data();
        const std::string path = tree.tree / "veskox.cfg";
        if (c.kind) {
            std::remove(path.c_str());
            made.push_back(vko::testing::make_hostile(*c.kind, path));
            if (!made.back())
                std::printf("%s: cannot be made on this machine, left out\n", c.name);
        } else {
            std::ofstream(path, std::ios::binary) << c.text;
            made.push_back(true);
        }
    }
    std::vector<vko_e2e::ServerRun> runs(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (made[i])
            threads.emplace_back([&, i] { runs[i] = trees[i]->run(VKO_SERVER_BINARY, {}, {}, 60); });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        if (!made[i])
            continue;
        const Case &c = cases[i];
        const vko_e2e::ServerRun &run = runs[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("[Application] Application version "), std::string::npos) << run.out << run.err;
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
