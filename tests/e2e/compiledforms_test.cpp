// The compiled forms the server writes into the user folder: two data trees
// run by one user, whose files share their names, each read back their own.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using vko::testing::TempDir;
using vko_e2e::Launch;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

// The application data with a version file and physics settings of the
// word: the boot program prints the branch the version file names, and the
// physics settings name a parameter the server does not know, which it
// reports by name. A source tree: the data compiler compiles the version
// file into the tree's own compiled folder at start-up; the physics
// settings lie where it does not look, so the server compiles them when it
// reads them.
struct WordTree : StartupTree {
    explicit WordTree(const std::string &word)
        : StartupTree(R"(<context><physics settings="settings\physics.xml"/></context>)", "",
                      vko_e2e::TreeBuild::SOURCE)
    {
        add_application_data();
        tree.write("data/settings/version.xml", "<version><content branch=\"" + word + "\"/></version>");
        tree.write("settings/physics.xml",
                   "<physics_settings><physics parameter=\"" + word + "\" value=\"1\"/></physics_settings>");
        tree.write(vko_e2e::BOOT_PROGRAM,
                   std::string("print('branch = ' .. Application:branch())\n") + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    }

    // A run whose user folder lies in the given data home.
    ServerRun run_with(const TempDir &data_home) const
    {
        Launch launch = this->launch(VKO_SERVER_BINARY, {"-q"});
        launch.environment = {"XDG_DATA_HOME=" + data_home.path(), "TMPDIR=" + data_home.path()};
        return vko_e2e::run(launch);
    }
};

// What the run read: its branch and the physics parameter it reported.
void expect_read(const ServerRun &run, const std::string &word, const std::string &other)
{
    ASSERT_EQ(run.exit_code, 0) << both(run);
    EXPECT_NE(run.out.find("branch = " + word + "\n"), std::string::npos) << both(run);
    EXPECT_NE(run.err.find("No such physics parameter " + word + " in file settings/physics.xml\n"),
              std::string::npos)
        << both(run);
    EXPECT_EQ((run.out + run.err).find(other), std::string::npos) << both(run);
}

// Which of the two files the run compiled from their text while reading
// them (a leading '/' or not).
std::set<std::string> compiled_files(const ServerRun &run)
{
    std::set<std::string> files;
    for (const char *name : {"version", "physics"}) {
        const std::string folder = name == std::string("version") ? "data/settings/" : "settings/";
        const std::string line = folder + name + ".xml -> compiled/win32/" + folder + name + ".xmb\n";
        for (const char *start : {"[XMLDocument] Compiling xml file ", "[XMLDocument] Compiling xml file /"}) {
            if (run.out.find(start + line) != std::string::npos)
                files.insert(name);
        }
    }
    return files;
}

std::vector<std::string> folders_in(const std::string &directory)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

// Both trees are made before the first run, so that neither source is newer
// than what the other compiles: only the folders keep them apart.
TEST(CompiledForms, EachDataTreeReadsItsOwnCompiledXml)
{
    TempDir data_home;
    const WordTree alpha("tree_alpha"), beta("tree_beta");
    struct Step {
        const WordTree &tree;
        const char *word;
        const char *other;
        std::set<std::string> compiled;
    } steps[] = {
        {alpha, "tree_alpha", "tree_beta", {"physics"}},
        {beta, "tree_beta", "tree_alpha", {"physics"}},
        {alpha, "tree_alpha", "tree_beta", {}},   // its own compiled forms, still there
        {beta, "tree_beta", "tree_alpha", {}},
    };
    int number = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE("run " + std::to_string(++number) + ", " + step.word);
        const ServerRun run = step.tree.run_with(data_home);
        expect_read(run, step.word, step.other);
        EXPECT_EQ(compiled_files(run), step.compiled) << both(run);
    }

    // One folder per tree below the compiled area, named after the tree's
    // own folder for people who look.
    EXPECT_EQ(folders_in(data_home / "Unnamed/compiled").size(), 2u);
    for (const WordTree *tree : {&alpha, &beta}) {
        const std::string area = vko_e2e::compiled_area_of(data_home, tree->tree);
        SCOPED_TRACE(area);
        ASSERT_FALSE(area.empty());
        EXPECT_TRUE(data_home.exists(area + "win32/settings/physics.xmb"));
        // The data compiler's forms stay in the tree.
        EXPECT_TRUE(tree->tree.exists("compiled/win32/data/settings/version.xmb"));
        EXPECT_FALSE(data_home.exists(area + "win32/data/settings/version.xmb"));
    }
}

// Compiled forms that lie where every tree once shared them, straight below
// the user folder's "compiled/win32/", belong to no tree and are not read.
TEST(CompiledForms, FormsInTheSharedPlaceOfTheUserFolderAreNotRead)
{
    TempDir data_home;
    const WordTree alpha("tree_alpha"), beta("tree_beta");
    expect_read(alpha.run_with(data_home), "tree_alpha", "tree_beta");
    const std::string area = vko_e2e::compiled_area_of(data_home, alpha.tree);
    ASSERT_FALSE(area.empty());
    std::filesystem::copy(data_home / (area + "win32"), data_home / "Unnamed/compiled/win32",
                          std::filesystem::copy_options::recursive);

    const ServerRun run = beta.run_with(data_home);
    expect_read(run, "tree_beta", "tree_alpha");
    EXPECT_EQ(compiled_files(run), (std::set<std::string>{"physics"})) << both(run);
}

} // namespace
