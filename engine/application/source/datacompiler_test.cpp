/*
 * Runs the data compiler on small source trees and compares what it leaves behind: the INF text,
 * the compiled files, the version file and the report. Whole runs go through
 * DataCompileTree::compile, which gives back the error and the INF text; the later tests use a
 * session or a version record directly. Stored versions steer much of this, since a kind whose
 * stored number differs from the current one is compiled again in full. The expected texts are
 * spelled out here, so a change to a version number, a notice or the report's layout has to be
 * made here as well.
 */
#include "datacompiler.h"

#include "datacompiler/compileversions.h"
#include "datacompiler/datacompilesession.h"

#include "veskox/files/diskfilesystem.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/error.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/threads/workmanager.h"
#include "tests/support/channelcapture.h"
#include "tests/support/datacompiletree.h"
#include "tests/support/kernelthreads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using vko::testing::CompileRun;
using vko::testing::DataCompileTree;

const char *const SCRIPT = "local x = 1\nfunction f() return x end\n";
const char *const XML = "<unit><body name=\"b\"/></unit>";

// The seven notices of a run without a version file, then the heading.
const std::string SEVEN_LINES =
    "[Datacompiler] Font blob version has changed, recompiling all fonts. \n"
    "[Datacompiler] Lua blob version has changed, recompiling all lua files. \n"
    "[Datacompiler] Animation blob version has changed, recompiling all animations. \n"
    "[Datacompiler] XMB blob version has changed, recompiling all xmb files. \n"
    "[Datacompiler] Ogg size blob version has changed, recompiling ogg size cache.\n"
    "[Datacompiler] Database version has changed, recompiling database index\n"
    "[Datacompiler] Physx cooking blob version has changed, recooking all physics.\n";
// Follows the notices, and stands alone when no version has changed.
const std::string NATIVE_HEADING = "\n[DataCompiler] NATIVE DATA COMPILE\n\n";
// What a complete run with default settings stores. Raising a version in the compiler needs the
// same change here, in the rows below that write the line out, and in the tests of the version
// file.
const std::string CURRENT_VERSIONS = "<compile_version font=\"2\" lua=\"1\" animation=\"5\" xmb=\"3\" ogg_info=\"1\" "
                                     "database=\"1\" physx_cooking=\"1\"/>\n";
// Where a run for the default target keeps its versions, written with '/' for the helpers of the
// tree.
const char *const VERSION_FILE = "compiled/win32/compile_version.xml";

// One font, one script and two XML files: few enough for a test to spell out the complete report,
// so a source added here changes the expected text below.
class DataCompilerRuns : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.write("data/fonts/a.fnt", vko::testing::SAMPLE_FNT);
        tree.write("data/lib/main.lua", SCRIPT);
        tree.write("data/units/u.xml", XML);
        tree.write("context.xml", "<context/>");
    }

    DataCompileTree tree;
};

TEST_F(DataCompilerRuns, EachSettingsRecordCompilesWhatItSays)
{
    // A row changes the default settings, runs once and checks what came of it. With scripts off
    // the stored lua number stays as it was, 7 or 0, so a later run with scripts on still finds it
    // different from 1 and compiles them. Strip mode 1 stores -1 instead of 1, so changing the
    // mode also counts as a new version. A run limited by file patterns stores nothing, because
    // the files it passed over are still of the old versions.
    struct Row {
        const char *title;
        std::function<void(DataCompilerSettings &)> set;
        const char *stored;       // the version file before the run; null: none
        // Notices come even for a kind that is switched off: with scripts off and lua 7 stored,
        // the lua line is still expected.
        std::string before;       // INF up to the first "Compiling "
        const char *versions;     // the version file after the run; null: none
        // Files in `compiled` must exist and no longer hold the planted "old"; those in
        // `not_compiled` must be missing or still hold it.
        std::vector<std::string> compiled, not_compiled;
    } rows[] = {
        {"defaults", [](DataCompilerSettings &) {}, nullptr, SEVEN_LINES + NATIVE_HEADING, CURRENT_VERSIONS.c_str(),
         {"compiled/win32/data/fonts/a.blb", "compiled/win32/data/lib/main.luc", "compiled/win32/data/units/u.xmb",
          "compiled/win32/context.xmb"},
         {}},
        {"scripts off keep the stored lua version", [](DataCompilerSettings &s) { s.compile_scripts = false; },
         "<compile_version font=\"2\" lua=\"7\" animation=\"5\" xmb=\"3\" ogg_info=\"1\" database=\"1\" "
         "physx_cooking=\"1\"/>\n",
         "[Datacompiler] Lua blob version has changed, recompiling all lua files. \n" + NATIVE_HEADING,
         "<compile_version font=\"2\" lua=\"7\" animation=\"5\" xmb=\"3\" ogg_info=\"1\" database=\"1\" "
         "physx_cooking=\"1\"/>\n",
         {"compiled/win32/data/fonts/a.blb"},
         {"compiled/win32/data/lib/main.luc"}},
        {"scripts off without a version file store lua 0", [](DataCompilerSettings &s) { s.compile_scripts = false; },
         nullptr, SEVEN_LINES + NATIVE_HEADING,
         "<compile_version font=\"2\" lua=\"0\" animation=\"5\" xmb=\"3\" ogg_info=\"1\" database=\"1\" "
         "physx_cooking=\"1\"/>\n",
         {"compiled/win32/data/units/u.xmb"},
         {"compiled/win32/data/lib/main.luc"}},
        {"strip mode 1 is lua version -1", [](DataCompilerSettings &s) { s.script_strip_mode = 1; },
         CURRENT_VERSIONS.c_str(),
         "[Datacompiler] Lua blob version has changed, recompiling all lua files. \n" + NATIVE_HEADING,
         "<compile_version font=\"2\" lua=\"-1\" animation=\"5\" xmb=\"3\" ogg_info=\"1\" database=\"1\" "
         "physx_cooking=\"1\"/>\n",
         {"compiled/win32/data/lib/main.luc"},
         {}},
        {"file patterns compile their matches only and keep the version file",
         [](DataCompilerSettings &s) { s.file_patterns = {"data\\fonts\\*", "nothing"}; }, nullptr,
         SEVEN_LINES + NATIVE_HEADING, nullptr,
         {"compiled/win32/data/fonts/a.blb"},
         {"compiled/win32/data/lib/main.luc", "compiled/win32/data/units/u.xmb", "compiled/win32/context.xmb"}},
        {"nothing on", [](DataCompilerSettings &s) { s.compile_fonts = s.compile_scripts = s.compile_xml = false; },
         CURRENT_VERSIONS.c_str(), NATIVE_HEADING, CURRENT_VERSIONS.c_str(),
         {},
         {"compiled/win32/data/fonts/a.blb", "compiled/win32/data/lib/main.luc", "compiled/win32/data/units/u.xmb"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title);
        // The rows share one tree. Output left by the row before would pass for this row's own,
        // and its version file would hide the notices.
        std::filesystem::remove_all(tree.dir / "compiled");
        if (row.stored)
            tree.write(VERSION_FILE, row.stored);
        // An up-to-date chunk: only a forced script pass compiles it again.
        if (row.stored) {
            // With strip mode 1 the version goes from 1 to -1, the script pass is forced and "old"
            // must go. With scripts off, or nothing on, it must stay.
            tree.write("compiled/win32/data/lib/main.luc", "old");
            // Dates the source back, so that the planted chunk is the newer of the two.
            tree.set_time("data/lib/main.lua", -100);
        }
        DataCompilerSettings settings;
        row.set(settings);
        const CompileRun run = tree.compile(settings);
        ASSERT_EQ(run.error, "");
        // Cuts the text at the first "Compiling ", or at "FINISHED" when nothing was compiled;
        // where a word is not found, find gives npos and substr keeps the whole text. The notices
        // say "recompiling" with a small c and so do not end it early.
        EXPECT_EQ(run.inf.substr(0, run.inf.find("Compiling ")).substr(0, run.inf.find("FINISHED")), row.before);
        // The first and the last place found are the same, so the line does not come twice.
        EXPECT_EQ(run.inf.find("FINISHED COMPILING ("), run.inf.rfind("FINISHED COMPILING ("));
        // The figure in the brackets is left out of the comparison; only the end of the line is
        // fixed.
        EXPECT_EQ(run.inf.substr(run.inf.size() - 4), "s)\n\n");
        if (row.versions)
            EXPECT_EQ(tree.read(VERSION_FILE), row.versions);
        else
            EXPECT_FALSE(tree.exists(VERSION_FILE));
        for (const std::string &path : row.compiled) {
            EXPECT_TRUE(tree.exists(path)) << path;
            EXPECT_NE(tree.read(path), "old") << path;
        }
        for (const std::string &path : row.not_compiled)
            EXPECT_TRUE(!tree.exists(path) || tree.read(path) == "old") << path;
        const std::string report = tree.read("compile_report.xml");
        // 27 is the length of the opening line, 25 characters and the two of its line end.
        EXPECT_EQ(report.substr(0, 27), "<report platform=\"win32\">\r\n");
        // The version file closes the report in every row, even in the one with file patterns,
        // which writes no such file.
        const std::string end = "\t<target path=\"compiled\\win32\\compile_version.xml\"/>\r\n</report>\r\n";
        // Must hold before the next line: the sizes are unsigned, so a shorter report would make
        // the difference wrap round and substr throw.
        ASSERT_GE(report.size(), end.size());
        EXPECT_EQ(report.substr(report.size() - end.size()), end);
    }
}

TEST_F(DataCompilerRuns, TheReportNamesEachOutputWithItsSource)
{
    // The text below is compared byte for byte, with its tabs and "\r\n" line ends. The version
    // file is the one target without a source.
    ASSERT_EQ(tree.compile(DataCompilerSettings()).error, "");
    // Fonts and scripts have entries, XML none; batches end in the order of their passes here (no workers).
    EXPECT_EQ(tree.read("compile_report.xml"),
              "<report platform=\"win32\">\r\n"
              "\t<target path=\"compiled\\win32\\data\\fonts\\a.blb\">\r\n"
              "\t\t<source path=\"data\\fonts\\a.fnt\"/>\r\n"
              "\t</target>\r\n"
              "\t<target path=\"compiled\\win32\\data\\lib\\main.luc\">\r\n"
              "\t\t<source path=\"data\\lib\\main.lua\"/>\r\n"
              "\t</target>\r\n"
              "\t<target path=\"compiled\\win32\\compile_version.xml\"/>\r\n"
              "</report>\r\n");
}

// Eight unpinned workers, whatever the machine.
class EightWorkers : public vko::workmanager::ThreadPolicy {
public:
    void describe_workers(std::vector<vko::workmanager::WorkerDescription> &workers) const override
    {
        for (int i = 0; i < 8; ++i)
            workers.push_back({"vkoCompileWorker", vko::platform::CpuMask(), 2});
    }
};

// With workers the batches run at once: entries interleave but never split.
TEST(DataCompilerWorkers, ReportEntriesStayWholeAndTheReportIsWellFormed)
{
    vko::testing::use_settings("[all]\nworkmanager_disabled = true\n");
    // Locals go in reverse order, so the work manager is gone before the thread manager that was
    // there when it was made.
    vko::ThreadManager threads("Main");
    // The braces are needed: with round brackets the line would declare a function instead of
    // making a manager.
    vko::workmanager::WorkManager manager{EightWorkers()};
    DataCompileTree tree;
    // 100 fonts in each of 20 folders, all found by the one pattern for local fonts. The number in
    // a name makes each source unique, which the pairing check below relies on.
    for (int i = 0; i < 2000; ++i)
        tree.write("local/l" + std::to_string(i % 20) + "/fonts/f" + std::to_string(i) + ".fnt",
                   vko::testing::SAMPLE_FNT);
    // A name with two characters that must be escaped inside an attribute.
    tree.write("data/fonts/a&b\"c.fnt", vko::testing::SAMPLE_FNT);
    for (int i = 0; i < 20; ++i)
        tree.write("data/lib/s" + std::to_string(i) + ".lua", SCRIPT);
    DataCompilerSettings settings;
    settings.force = true;
    const CompileRun run = tree.compile(settings);
    ASSERT_EQ(run.error, "");
    // 2000 local fonts, one in data and 20 scripts. The tree has no context.xml, and the XML pass
    // adds nothing to the count.
    EXPECT_EQ(vko::testing::count_of(run.inf, "Compiling "), 2021u);

    const std::string report = tree.read("compile_report.xml");
    std::vector<std::string> lines;
    for (size_t at = 0; at < report.size();) {
        const size_t end = report.find("\r\n", at);
        // Text without a line end fails here, so the last line needs one too.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(report.substr(at, end - at));
        at = end + 2;
    }
    // The opening line, three lines an entry, then the version file's target and the closing tag:
    // 1 + 6063 + 2 = 6066. An entry lost or split shows here, before the lines are read by index.
    ASSERT_EQ(lines.size(), 1 + 3 * 2021 + 2u);
    EXPECT_EQ(lines.front(), "<report platform=\"win32\">");
    // Entries start at 1, 4, 7 and so on. The last starts at 6061; at 6064 the condition fails,
    // which leaves the two closing lines out.
    for (size_t i = 1; i + 2 < lines.size(); i += 3) {
        ASSERT_EQ(lines[i].rfind("\t<target path=\"compiled\\win32\\", 0), 0u) << i;
        ASSERT_EQ(lines[i + 1].rfind("\t\t<source path=\"", 0), 0u) << i;
        ASSERT_EQ(lines[i + 2], "\t</target>") << i;
        // The target of the entry's own source, not of another worker's.
        std::string source = lines[i + 1].substr(16, lines[i + 1].size() - 16 - 3);
        // The line above cut off the 16 characters before the path and the 3 after it. Now
        // data\lib\s3.lua becomes data\lib\s3.luc, and a font's "fnt" becomes "blb". Escaped
        // characters stay as they are, since the target is written with the same escapes.
        source.replace(source.size() - 3, 3, source.substr(source.size() - 3) == "fnt" ? "blb" : "luc");
        ASSERT_EQ(lines[i], "\t<target path=\"compiled\\win32\\" + source + "\">") << i;
    }
    EXPECT_EQ(lines[lines.size() - 2], "\t<target path=\"compiled\\win32\\compile_version.xml\"/>");
    EXPECT_EQ(lines.back(), "</report>");
    EXPECT_NE(report.find("<source path=\"data\\fonts\\a&amp;b&quot;c.fnt\"/>"), std::string::npos);
    // Lets an outside program judge the XML, so xmllint has to be installed where this test runs;
    // a missing command fails the test as well.
    const std::string command = "xmllint --noout '" + tree.root() + "compile_report.xml'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // The configuration belongs to the whole process; tests that run later must not find this
    // one's settings.
    vko::ConfigFile::destroy();
}

TEST(DataCompilerBatches, GranularityCutsAboutTwoJobsAWorkerAndTwoMore)
{
    // The rows fit paths / (2 * workers + 2), rounded down and at least 1. 100 paths for 3 workers
    // give 100 / 8 = 12, and without workers 100 / 2 = 50. 3 paths for 7 workers give 3 / 16 = 0,
    // which is raised to 1, as is the 0 of an empty list.
    const struct {
        uint32_t paths, workers, granularity;
    } cases[] = {{3, 7, 1}, {100, 3, 12}, {100, 0, 50}, {0, 8, 1}, {2000, 8, 111}, {1, 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.paths) + " paths, " + std::to_string(c.workers) + " workers");
        EXPECT_EQ(DataCompiler::granularity(c.paths, c.workers), c.granularity);
    }
}

// An empty list makes no batch: a batch of none would be refused ("Invalid pool size").
TEST(DataCompilerBatches, AnEmptyTreeCompilesNothingAndFinishes)
{
    DataCompileTree tree;
    const CompileRun run = tree.compile(DataCompilerSettings());
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.inf.find("Compiling "), std::string::npos);
    EXPECT_NE(run.inf.find("FINISHED COMPILING ("), std::string::npos);
    // A run that found no sources still counts as complete and stores the current versions.
    EXPECT_EQ(tree.read(VERSION_FILE), CURRENT_VERSIONS);
}

TEST(DataCompileSessions, UnlockingAnUnlockedReportIsAnError)
{
    DataCompileTree tree;
    DataCompilerSettings settings;
    DataCompileSession session(settings, tree.root());
    // One proper pair first: the error below then shows that unlocking clears the state, not just
    // that a new session starts unlocked.
    session.lock_report();
    session.unlock_report();
    try {
        session.unlock_report();
        // Reached only when the second unlock throws nothing.
        ADD_FAILURE() << "no error";
    } catch (const vko::ErrorWithCStack &error) {
        // what() may hold more than the message, so the test looks for a part of it.
        const std::string text = error.what();
        EXPECT_NE(text.find(" _report_locked attempt to unlock report that is not locked"), std::string::npos)
            << text;
    }
}

TEST(DataCompileSessions, ByteSwapAndForcedKindsFollowThePlatformsAndVersions)
{
    DataCompileTree tree;
    // Only win32 has a version file. Against the current numbers animation is behind, 4 for 5, and
    // the last three attributes are missing and read as 0, so these four kinds are forced:
    // "..x.xxx".
    tree.write(VERSION_FILE, "<compile_version font=\"2\" lua=\"1\" animation=\"4\" xmb=\"3\"/>\n");
    // Bytes are swapped when exactly one of the two platforms is 0: 0 to 1 and 2 to 0 swap, 1 to 2
    // does not. The forced kinds depend on the target alone, whose version file is read: 2 to 0
    // finds the win32 file, 1 to 2 finds none.
    const struct {
        int32_t host, target;
        bool force, swap;
        const char *forced;  // one letter per kind, in the file's order
    } cases[] = {
        {0, 0, false, false, "..x.xxx"},
        {0, 0, true, false, "xxxxxxx"},
        {1, 1, false, false, "xxxxxxx"},  // no x360 version file
        {0, 1, false, true, "xxxxxxx"},
        {0, 2, false, true, "xxxxxxx"},
        {1, 2, false, false, "xxxxxxx"},
        {2, 0, false, true, "..x.xxx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.host) + " -> " + std::to_string(c.target));
        DataCompilerSettings settings;
        settings.host_platform = c.host;
        settings.target_platform = c.target;
        settings.force = c.force;
        DataCompileSession session(settings, tree.root());
        EXPECT_EQ(session.byte_swap(), c.swap);
        std::string forced;
        for (int k = 0; k < CompileVersions::KIND_COUNT; ++k)
            forced += session.is_forced(static_cast<CompileVersions::Kind>(k)) ? 'x' : '.';
        EXPECT_EQ(forced, c.forced);
    }
    EXPECT_STREQ(DataCompileSession::platform_name(0), "win32");
    EXPECT_STREQ(DataCompileSession::platform_name(1), "x360");
    EXPECT_STREQ(DataCompileSession::platform_name(2), "ps3");
    // A number without a platform gives an empty name and not null, which EXPECT_STREQ tells
    // apart.
    EXPECT_STREQ(DataCompileSession::platform_name(3), "");
}

TEST(CompileVersionFiles, ReadTakesThePresentAttributesAndZeroForTheRest)
{
    // The name of the root element is not checked, as the row with "other" shows. A file that is
    // missing or does not parse reads as seven zeros, which differ from the current versions and
    // so force each kind.
    const struct {
        const char *file;  // null: none
        std::vector<int32_t> values;
    } cases[] = {
        {nullptr, {0, 0, 0, 0, 0, 0, 0}},
        {CURRENT_VERSIONS.c_str(), {2, 1, 5, 3, 1, 1, 1}},
        {"<compile_version lua=\"-1\" physx_cooking=\"9\"/>", {0, -1, 0, 0, 0, 0, 9}},
        {"<other font=\"4\"/>", {4, 0, 0, 0, 0, 0, 0}},
        {"<compile_version font=\"2\"", {2, 0, 0, 0, 0, 0, 0}},  // the reader takes an element cut short
        {"", {0, 0, 0, 0, 0, 0, 0}},                           // does not parse
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        DataCompileTree tree;
        if (c.file)
            tree.write("v.xml", c.file);
        vko::DiskFileSystem files(tree.root());
        CompileVersions versions;
        // A leftover value, to show that read clears the record first, even when there is no file.
        versions.values[0] = 77;
        versions.read(files, "v.xml");
        EXPECT_EQ(std::vector<int32_t>(versions.values, versions.values + 7), c.values);
    }
}

TEST(CompileVersionFiles, WriteMakesItsFoldersAndReadsBack)
{
    DataCompileTree tree;
    vko::DiskFileSystem files(tree.root());
    CompileVersions versions = CompileVersions::current(DataCompilerSettings());
    // A negative number has to survive the round trip, since strip mode 1 stores one for lua.
    versions[CompileVersions::ANIMATION] = -3;
    // The tree has no "compiled" folder yet, so the write has to make both levels.
    versions.write(files, "compiled\\ps3\\compile_version.xml");
    EXPECT_EQ(tree.read("compiled/ps3/compile_version.xml"),
              "<compile_version font=\"2\" lua=\"1\" animation=\"-3\" xmb=\"3\" ogg_info=\"1\" database=\"1\" "
              "physx_cooking=\"1\"/>\n");
    CompileVersions back;
    back.read(files, "compiled\\ps3\\compile_version.xml");
    EXPECT_EQ(std::vector<int32_t>(back.values, back.values + 7),
              std::vector<int32_t>(versions.values, versions.values + 7));
}

} // namespace
