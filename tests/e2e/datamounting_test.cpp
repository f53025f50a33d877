// The data tree of a run: where reads are answered from, where writes land,
// which downloadable content is taken, and a user storage that cannot be
// made. Each run is the start-up probe on a scratch tree.

#include "harness.h"
#include "startuptree.h"

#include "tests/support/bundlewriter.h"
#include "tests/support/linearpacker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using vko::testing::BundleWriter;
using vko::testing::PackedSet;
using vko::testing::PackFile;
using vko::testing::PackLinear;
using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

// A bundle holding data/<name> for each name, every file's content the
// given text.
std::string data_bundle(const std::vector<std::string> &names, const std::string &content)
{
    BundleWriter bundle(2);
    bundle.dir("data");
    // Contents lie back to back from byte 4096 on. Two names with the content "patch" get the
    // offsets 4096 and 4101, since each step adds the five bytes just placed.
    uint64_t offset = 4096;
    for (const std::string &name : names) {
        // The entry and its bytes must be given the same offset, because file() records where the
        // content is and place() puts it there.
        bundle.file(name, offset, static_cast<uint32_t>(content.size())).place(offset, content);
        offset += content.size();
    }
    bundle.end().end();
    return bundle.bytes();
}

// Runs the probe with the steps in the order given and turns its output into a map from key to
// value. The exit code is checked with EXPECT because an ASSERT needs a function returning void.
// After a failed run the map may lack keys, and values.at() in a caller then throws, which gtest
// reports as a failure of that test.
std::map<std::string, std::string> probe(const StartupTree &tree, const std::vector<std::string> &steps,
                                         const std::vector<std::string> &args = {})
{
    const ServerRun run = tree.probe(args, steps);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return vko_e2e::probe_values(run.out);
}

using Reads = std::vector<std::pair<std::string, std::string>>;

// Each "read PATH" line of the probe with the content expected.
void expect_reads(const std::map<std::string, std::string> &values, const Reads &reads)
{
    // The count comes first because at() throws for a missing key. A failed ASSERT leaves just
    // this function: the remaining pairs go unchecked, while the calling test carries on.
    for (const auto &[key, content] : reads) {
        SCOPED_TRACE(key);
        ASSERT_EQ(values.count(key), 1u);
        EXPECT_EQ(values.at(key), content);
    }
}

// One path in each of six places; every place below the first lacks the
// paths a place above it answers, so that one run shows the whole order.
TEST(DataMounting, ReadsFollowTheSearchOrderAndWritesLandInTheUserFolder)
{
    StartupTree tree;
    // Every name exists in the start directory with the content "start", so each place above it
    // has to win over a file that is really there. Just f.txt has no other copy and must fall
    // through to this one.
    for (const char *name : {"a", "b", "c", "d", "e", "f", "w"})
        tree.tree.write(std::string("data/") + name + ".txt", "start");
    tree.tree.write("local/english/a.txt", "language");
    tree.tree.write("bundles/patch.bundle", data_bundle({"a.txt", "b.txt"}, "patch"));
    // The user's copies of a and b must lose to the places above, so c.txt is the one that shows
    // the user folder's rank.
    for (const char *name : {"a", "b", "c"})
        tree.user_data.write(std::string("Unnamed/data/") + name + ".txt", "user");
    std::vector<PackFile> linear;
    for (const char *name : {"a", "b", "c", "d"})
        linear.push_back({std::string("data/") + name + ".txt", "linear"});
    // Packing gives one descriptor and a set of data files. Both have to land in bundles/, the
    // data files under the names the set itself gives them.
    const PackedSet set = vko::testing::pack_linear_set({PackLinear{"boot", linear}});
    tree.tree.write("bundles/game.lhd", set.descriptor);
    for (const auto &[name, bytes] : set.data_files)
        tree.tree.write("bundles/" + name + ".fcl", bytes);
    tree.tree.write("dlc/dlc_extra.bundle", data_bundle({"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}, "dlc"));

    // The steps run in sequence, so each write stands before the read of the same path. One write
    // replaces a file that exists in the start directory, the other makes a new one.
    const auto values = probe(tree, {"read:data/a.txt", "read:data/b.txt", "read:data/c.txt", "read:data/d.txt",
                                     "read:data/e.txt", "read:data/f.txt", "read:data/none.txt",
                                     "write:data/w.txt=written", "read:data/w.txt", "write:fresh.txt=new",
                                     "read:fresh.txt", "dump"});
    // The letters form a staircase: a.txt lies in six places, b.txt in five, and so on down to
    // f.txt in one. Swapping two neighbouring places would change the answer for at least one
    // letter.
    expect_reads(values, {{"read data/a.txt", "language"},
                          {"read data/b.txt", "patch"},
                          {"read data/c.txt", "user"},
                          {"read data/d.txt", "linear"},
                          {"read data/e.txt", "dlc"},
                          {"read data/f.txt", "start"},
                          {"read data/w.txt", "written"},
                          {"read fresh.txt", "new"}});
    // A path found nowhere leaves no line in the output, so its key is absent and does not appear
    // with an empty value.
    EXPECT_EQ(values.count("read data/none.txt"), 0u);
    // The start directory is left as it was: writes go to the user folder.
    EXPECT_EQ(tree.tree.read("data/w.txt"), "start");
    // Checked on disk and not through the probe, because a read through the search order would not
    // tell which folder holds the file.
    EXPECT_EQ(tree.user_data.read("Unnamed/data/w.txt"), "written");
    EXPECT_EQ(tree.user_data.read("Unnamed/fresh.txt"), "new");
    EXPECT_FALSE(tree.tree.exists("fresh.txt"));
    EXPECT_EQ(values.at("profiler_dump_folder"), tree.user_data / "Unnamed");
    // Saved games live below the same folder.
    EXPECT_TRUE(tree.user_data.exists("Unnamed/saves"));
    EXPECT_FALSE(tree.tree.exists("saves"));
}

TEST(DataMounting, WithoutAUserFolderTheStartDirectoryTakesEveryWrite)
{
    // Two independent switches lead to the same result: an attribute in the context file or a line
    // in the settings file. Each case sets one and leaves the other at its default, so neither can
    // pass on the strength of the other.
    struct Case {
        const char *title;
        const char *context;
        std::string settings;
    } cases[] = {
        {"by the context file", R"(<context><windows disable_user_folder="true"/></context>)", ""},
        {"by the settings file", "<context/>", "disable_userfolder = true\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        StartupTree tree(c.context, c.settings);
        // The file exists beforehand with other content, so that "written" on disk later proves an
        // overwrite in place.
        tree.tree.write("data/w.txt", "start");
        const auto values = probe(tree, {"write:data/w.txt=written", "read:data/w.txt", "dump"});
        EXPECT_EQ(values.at("read data/w.txt"), "written");
        // The script profiler's dumps go there too.
        EXPECT_EQ(values.at("profiler_dump_folder"), values.at("user_folder"));
        EXPECT_EQ(tree.tree.read("data/w.txt"), "written");
        EXPECT_TRUE(tree.tree.exists("saves"));
        // Not even an empty folder may appear in the user storage when it is turned off.
        EXPECT_FALSE(tree.user_data.exists("Unnamed"));
    }
}

TEST(DataMounting, DownloadableContentIsTakenFromBundlesNamedDlcStar)
{
    // The accepted names start with "dlc" and end with ".bundle", both in lower case. The shortest
    // is "dlc.bundle", 3 + 7 characters; ".bundle" alone is too short to hold both parts.
    struct Case {
        const char *file;
        bool mounted;
    } cases[] = {
        {"dlc_one.bundle", true},
        {"dlc.bundle", true},   // ten characters: just long enough
        {"DLC_caps.bundle", false},
        {"dlc_caps.BUNDLE", false},
        {".bundle", false},
        {"extra.bundle", false},
        {"dlc_one.bundle.old", false},
    };
    StartupTree tree;
    std::vector<std::string> steps;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "dlc" + std::to_string(i) + ".txt";
        // Each bundle holds a file numbered after its case, so the bundles cannot hide one another
        // and one run decides every case. The content is the bundle's own file name, which ties an
        // answer to its source.
        tree.tree.write(std::string("dlc/") + cases[i].file, data_bundle({name}, cases[i].file));
        steps.push_back("read:data/" + name);
    }
    const auto values = probe(tree, steps);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].file);
        const auto found = values.find("read data/dlc" + std::to_string(i) + ".txt");
        // Compares in both directions: a bundle that should be taken must answer, and one that
        // should not must leave no line.
        EXPECT_EQ(found != values.end(), cases[i].mounted);
        if (found != values.end()) {
            EXPECT_EQ(found->second, cases[i].file);
        }
    }
}

// Bundles of equal priority answer in the order they are named: quick,
// stream, stream_disc; downloadable content by the sorted names of its
// bundles, the first name first.
TEST(DataMounting, BundlesOfEqualPriorityAnswerInTheirOrder)
{
    StartupTree tree;
    // The three bundles are nested: one.txt is in all three, two.txt in the last two, three.txt in
    // the last. Each read therefore names the first bundle in the order that holds the file.
    tree.tree.write("bundles/quick.bundle", data_bundle({"one.txt"}, "quick"));
    tree.tree.write("bundles/stream.bundle", data_bundle({"one.txt", "two.txt"}, "stream"));
    tree.tree.write("bundles/stream_disc.bundle", data_bundle({"one.txt", "two.txt", "three.txt"}, "stream_disc"));
    // Written in the order b, c, a, so that neither the first nor the last name in sorted order is
    // also the first file made. The answer has to be dlc_a.bundle.
    for (const char *name : {"dlc_b.bundle", "dlc_c.bundle", "dlc_a.bundle"})
        tree.tree.write(std::string("dlc/") + name, data_bundle({"dlc.txt"}, name));
    const auto values = probe(tree, {"read:data/one.txt", "read:data/two.txt", "read:data/three.txt",
                                     "read:data/dlc.txt"});
    expect_reads(values, {{"read data/one.txt", "quick"},
                          {"read data/two.txt", "stream"},
                          {"read data/three.txt", "stream_disc"},
                          {"read data/dlc.txt", "dlc_a.bundle"}});
}

// The project's own files come first, then its core folder; language folders
// come before both, the configured language only.
TEST(DataMounting, CoreFolderAndLanguageFolders)
{
    // The core path has a leading and a doubled slash on purpose, while the files below are
    // written to base/core. Reading "core" from x.txt shows that both spellings reach the same
    // folder.
    StartupTree tree(R"(<context><script core="/base//core"/><default_language language="german"/></context>)");
    tree.tree.write("base/core/x.txt", "core");
    tree.tree.write("base/core/y.txt", "core");
    tree.tree.write("data/y.txt", "project");
    tree.tree.write("local/german/z.txt", "german");
    tree.tree.write("local/english/z.txt", "english");
    // This file exists for English alone. With German configured it must stay unreadable, which
    // the last check of the test relies on.
    tree.tree.write("local/english/e.txt", "english");
    tree.tree.write("data/z.txt", "project");
    // Compiled files repeat the source layout below compiled/win32. The core and language folders
    // must be mapped there as well, so that base/core/c.xmb answers as data/c.xmb.
    tree.tree.write("compiled/win32/base/core/c.xmb", "compiled core");
    tree.tree.write("compiled/win32/local/german/g.xmb", "compiled german");
    const auto values = probe(tree, {"read:data/x.txt", "read:data/y.txt", "read:data/z.txt", "read:data/e.txt",
                                     "read:compiled/win32/data/c.xmb", "read:compiled/win32/data/g.xmb"});
    expect_reads(values, {{"read data/x.txt", "core"},
                          {"read data/y.txt", "project"},
                          {"read data/z.txt", "german"},
                          {"read compiled/win32/data/c.xmb", "compiled core"},
                          {"read compiled/win32/data/g.xmb", "compiled german"}});
    EXPECT_EQ(values.count("read data/e.txt"), 0u);
}

// Counts every occurrence, wherever it stands in a line. The search resumes one character after
// each hit, so overlapping matches count too: "aa" is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &line_start)
{
    size_t n = 0;
    for (size_t at = text.find(line_start); at != std::string::npos; at = text.find(line_start, at + 1))
        ++n;
    return n;
}

// The start directory's tree leaves out the folders its rejection patterns
// name; a plain disk file system shows everything and prints no tree lines.
TEST(DataMounting, FileTreesAreAnnouncedAndRejectTheirPatterns)
{
    // The first case uses the default pattern, which does not touch the hidden folder. The second
    // rejects it through "hid*", the latter of two patterns split by a semicolon. The third names
    // the same pattern with the tree turned off, so the pattern has no effect and the file is
    // found.
    struct Case {
        const char *context;
        size_t tree_lines;   // of each kind: the user folder's tree and the start directory's
        const char *announced;
        bool hidden_found;
    } cases[] = {
        {"<context/>", 2, ".svn", true},
        {R"(<context><filesystem build_tree_reject_patterns="*.tmp;hid*"/></context>)", 2, "*.tmp;hid*", false},
        {R"(<context><filesystem build_tree="false" build_tree_reject_patterns="hid*"/></context>)", 0, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.context);
        StartupTree tree(c.context);
        tree.tree.write("data/hidden/secret.txt", "hidden");
        tree.tree.write("data/shown.txt", "shown");
        const ServerRun run = tree.probe({}, {"read:data/hidden/secret.txt", "read:data/shown.txt"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        const auto values = vko_e2e::probe_values(run.out);
        // The pattern matches the folder's name, not the file's: rejecting "hidden" takes
        // secret.txt below it along, while shown.txt beside it stays readable.
        EXPECT_EQ(values.count("read data/hidden/secret.txt"), c.hidden_found ? 1u : 0u) << run.out;
        EXPECT_EQ(values.count("read data/shown.txt"), 1u) << run.out;
        // The text before the pattern and the quote and line end after it belong to the match, so
        // the announced pattern must agree as a whole.
        EXPECT_EQ(count_of(run.out, "INF\t[Context] BUILDING FILE TREE WITH REJECTION PATTERN " +
                                        std::string(c.announced) + "\"\n"),
                  c.tree_lines)
            << run.out;
        // The match stops at the bracket, which leaves the figures after it open. No pattern is
        // part of it, so a count of 0 rules out any finished tree.
        EXPECT_EQ(count_of(run.out, "INF\t[Context] FINISHED FILE TREE ("), c.tree_lines);
    }
}

TEST(DataMounting, AUserStorageThatCannotBeMadeEndsTheStartUp)
{
    StartupTree tree;
    // A regular file takes the name, and no directory can be made below a regular file, whatever
    // rights the test runs with.
    tree.user_data.write("occupied", "a file where the folder would go");
    vko_e2e::Launch launch;
    launch.binary = VKO_STARTUP_PROBE;
    launch.working_directory = tree.tree.path();
    launch.args = {"-d", tree.tree.path(), "-wait", "0"};
    // The slash binds tighter than the plus, so the path is joined first and the variable's name
    // is put before the result.
    launch.environment = {"XDG_DATA_HOME=" + tree.user_data / "occupied"};
    const ServerRun run = vko_e2e::run(launch);
    // A POSIX exit status keeps eight bits, so 255 is also how a status of -1 arrives.
    EXPECT_EQ(run.exit_code, 255) << run.out << run.err;
    EXPECT_NE(run.err.find("[AppEnv] Cannot create directory " + tree.user_data / "occupied/Unnamed" +
                           " in the user storage.\n"),
              std::string::npos)
        << run.err;
}

} // namespace
