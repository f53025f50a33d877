/*
 * Runs Localizer over real files and a main database, from C++ and from scripts. Each test writes
 * its sources, loads them and reads the texts or groups back. The cases cover where a name is
 * looked for, what a failed load leaves behind, post-processors, and lookups on the loading thread
 * while tables are replaced.
 */
#include "utility/localizer.h"

#include "tests/support/channelcapture.h"
#include "tests/support/databasetesting.h"
#include "tests/support/diskvfs.h"
#include "tests/support/scripttesting.h"
#include "veskox/config/database.h"
#include "veskox/script/scripthost.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vko::idstring;
using vko::Localizer;

std::string strings_file(const std::string &pairs) { return "<strings>" + pairs + "</strings>"; }

// The Localizer under test is also the scripts' global of that name, so a test can load through
// one side and look up through the other.
class LocalizerTest : public vko::testing::ScriptTest {
protected:
    // The Localizer is made before the host, because the program's start callback pushes it.
    void SetUp() override
    {
        localizer = std::make_unique<Localizer>();
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main) {
            localizer->push(main.state());
            main.set_global("Localizer");
        });
    }

    // A "strings" entry of the main database with that file content.
    void add_entry(const char *name, const std::string &content)
    {
        // The entry is registered and its content written to the path the database gives for it,
        // so that load's read_node finds it there.
        const vko::DatabaseEntry entry =
            vko::testing::letter_entry("strings", name, vko::testing::props({}), "strings");
        main.add_entry(entry, false, true);
        files.dir.write(main.file_path(entry), content);
    }

    std::string run(const char *code) { return vko::testing::run(host->main(), code); }

    // Order matters: the database takes the address of this file system. Destruction runs
    // backwards, so the host goes first, then the Localizer, the database and last the files.
    vko::testing::DiskVFS files;
    vko::MainDatabase main{false, &files.vfs, "db"};
    std::unique_ptr<Localizer> localizer;
    std::unique_ptr<vko::ScriptHost> host;
};

TEST_F(LocalizerTest, ASourceIsReadOnceUntilFlushed)
{
    files.dir.write("strings/menu.xml", strings_file("<string id='title' value='First'/>"));
    EXPECT_TRUE(localizer->load("strings/menu.xml", idstring("menu")));
    // The file changes on disk, yet the second load answers true from the remembered name without
    // reading it.
    files.dir.write("strings/menu.xml", strings_file("<string id='title' value='Second'/><string id='x' value='y'/>"));
    EXPECT_TRUE(localizer->load("strings/menu.xml", idstring("menu")));
    EXPECT_EQ(localizer->lookup(idstring("title")), "First");
    EXPECT_FALSE(localizer->exists(idstring("x")));
    // Still one: a second reading would have listed "title" again.
    EXPECT_EQ(localizer->ids(idstring("menu")).size(), 1u);

    localizer->flush();
    EXPECT_FALSE(localizer->exists(idstring("title")));
    EXPECT_TRUE(localizer->ids(idstring("menu")).empty());
    // The flush forgot the source, so this load reads the new content; without a group it lists
    // the ids nowhere.
    EXPECT_TRUE(localizer->load("strings/menu.xml", idstring()));
    EXPECT_EQ(localizer->lookup(idstring("title")), "Second");
    EXPECT_TRUE(localizer->exists(idstring("x")));
}

TEST_F(LocalizerTest, NamesWithADotOrASlashAreAlwaysFiles)
{
    // Each name has a database entry, and the two with a dot also have a file with the same id, so
    // the text found tells which of them was read.
    add_entry("menu", strings_file("<string id=\"from\" value=\"database\"/>"));
    add_entry("menu.xml", strings_file("<string id=\"dotted\" value=\"database\"/>"));
    add_entry("dir/menu.xml", strings_file("<string id=\"slashed\" value=\"database\"/>"));
    files.dir.write("menu.xml", strings_file("<string id='dotted' value='file'/>"));
    files.dir.write("dir/menu.xml", strings_file("<string id='slashed' value='file'/>"));
    struct Case {
        const char *source;
        const char *id;
        const char *text;
    } cases[] = {
        {"menu", "from", "database"},         // a plain name finds its entry
        {"menu.xml", "dotted", "file"},       // a dotted one is read as a file though an entry exists
        {"dir/menu.xml", "slashed", "file"},  // and so is one with a slash
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        // Leaves only this case's texts in the table.
        localizer->flush();
        EXPECT_TRUE(localizer->load(c.source, idstring()));
        EXPECT_EQ(localizer->lookup(idstring(c.id)), c.text);
    }
}

TEST_F(LocalizerTest, UnreadableSourcesAddNothingAndAreNotKept)
{
    // The closing tag is missing, so the one string in it must not be added either.
    files.dir.write("broken.xml", "<strings><string id='a' value='b'>");
    EXPECT_FALSE(localizer->load("missing.xml", idstring("g")));
    // Without an entry the name goes on to the file branch, where no such file exists.
    EXPECT_FALSE(localizer->load("plain", idstring("g")));  // neither an entry nor a file
    EXPECT_FALSE(localizer->load("broken.xml", idstring("g")));
    EXPECT_FALSE(localizer->exists(idstring("a")));
    // Had the failed name been kept, the load below would answer true without reading, and "a"
    // would stay unknown.
    files.dir.write("broken.xml", strings_file("<string id='a' value='b'/>"));
    EXPECT_TRUE(localizer->load("broken.xml", idstring("g")));  // tried again, not remembered
    EXPECT_EQ(localizer->lookup(idstring("a")), "b");
}

// A plain name that no "strings" entry has is the name of a file, whatever
// its form: it is read as XML text.
TEST_F(LocalizerTest, APlainNameWithoutAnEntryIsReadAsAFile)
{
    files.dir.write("plain", strings_file("<string id='a' value='from the file'/>"));
    EXPECT_TRUE(localizer->load("plain", idstring("g")));
    EXPECT_EQ(localizer->lookup(idstring("a")), "from the file");
    EXPECT_EQ(localizer->ids(idstring("g")), std::vector<idstring>{idstring("a")});
}

// What the XML reader refuses is one line on ERR naming the file; the load
// answers false and adds nothing.
TEST_F(LocalizerTest, AStringsFileThatCannotBeReadIsNamedInOneLine)
{
    // Each round wraps one more element around the last, giving 600 levels, which the reader is
    // expected to refuse.
    std::string deep;
    for (int i = 0; i < 600; ++i)
        deep = "<s>" + deep + "</s>";
    const struct {
        const char *name;
        const char *source;
        // A std::string, because the binary case contains zero bytes; its explicit length of 18
        // keeps them from ending the text early.
        std::string content;
    } cases[] = {
        {"malformed", "strings/broken.xml", "<strings><string id='a' value='b'>"},
        {"binary", "strings/image.xml", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\xff", 18)},
        {"too deep", "strings/deep.xml", "<strings><string id='a' value='b'/>" + deep + "</strings>"},
        {"malformed, plain name", "broken", "<strings><string id='a' value='b'></strings>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        files.dir.write(c.source, c.content);
        vko::testing::ChannelCapture errors(vko::ERR);
        EXPECT_FALSE(localizer->load(c.source, idstring("g")));
        const std::string text = errors.text();
        // One newline means one line, so the reader's own message must not add a second.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        // rfind with position 0 can match only at the very start, so this checks the prefix; what
        // follows is the reader's reason.
        EXPECT_EQ(text.rfind(std::string("[Application::Localizer] Cannot read strings file ") + c.source + ": ", 0),
                  0u)
            << text;
        // In the XML cases a well-formed string comes before the fault, and it must still not show
        // up.
        EXPECT_FALSE(localizer->exists(idstring("a")));
    }
}

TEST_F(LocalizerTest, GroupsKeepTheOrderOfAddingAndTheLastSourceWins)
{
    // Of the five elements only "a" and "b" are taken: one has no id, one an empty value, and one
    // is not named "string".
    files.dir.write("one.xml", strings_file("<string id='a' value='1'/><string id='b' value='1'/>"
                                            "<string value='no id'/><string id='empty' value=''/><other id='o' "
                                            "value='x'/>"));
    files.dir.write("two.xml", strings_file("<string id='a' value='2'/>"));
    EXPECT_TRUE(localizer->load("one.xml", idstring("g")));
    EXPECT_TRUE(localizer->load("two.xml", idstring("g")));
    EXPECT_EQ(localizer->lookup(idstring("a")), "2");
    EXPECT_FALSE(localizer->exists(idstring("empty")));
    EXPECT_FALSE(localizer->exists(idstring("o")));
    // The second file adds "a" to the group again, so it is listed twice although it has one text,
    // the later "2".
    EXPECT_EQ(run("local t = Localizer:ids('g') return table.concat(t, ',')"), "a,b,a");
    // A group nobody filled gives scripts an empty table, not nil.
    EXPECT_EQ(run("local t = Localizer:ids('never') return type(t) .. #t"), "table0");
}

TEST_F(LocalizerTest, TheMainPostProcessorChangesFoundTextsOnly)
{
    files.dir.write("s.xml", strings_file("<string id='hello' value='Hello'/>"));
    EXPECT_EQ(run("return tostring(Localizer:load('s.xml'))"), "true");
    EXPECT_EQ(run("return Localizer:lookup('hello')"), "Hello");
    // The counter is a script global, so it lasts from one run to the next.
    run("calls = 0 Localizer:set_post_processor(function(t) calls = calls + 1 return '<' .. t .. '>' end)");
    EXPECT_EQ(run("return Localizer:lookup('hello')"), "<Hello>");
    EXPECT_EQ(localizer->lookup(idstring("hello")), "<Hello>");  // the engine's callers too
    // The brackets make the empty text visible, and the function is not called for it.
    EXPECT_EQ(run("return '[' .. Localizer:lookup('missing') .. ']'"), "[]");
    // One call came from the script's lookup and one from the C++ lookup; the lookup before the
    // function was installed and the missing id add none.
    EXPECT_EQ(run("return calls"), "2");
    EXPECT_EQ(vko::testing::ScriptTestEnvironment::count_lines_starting(
                  "WRN|[Application::Localizer] Identifier not found missing"),
              1u);
}

TEST_F(LocalizerTest, PostProcessorsBelongToTheMainAndLoadingThreadsOnly)
{
    std::string error;
    // This thread is registered as neither main nor loading, so the call raises before the stack
    // index is used.
    std::thread other([&] {
        // Caught inside the thread, since an exception leaving a std::thread's function ends the
        // program.
        try {
            localizer->set_post_processor(host->main().state(), 1);
        } catch (const std::exception &e) {
            error = e.what();
        }
    });
    // Joined before error is read, so the two threads never touch it at once.
    other.join();
    // The 42 is the fixed UNKNOWN_THREAD_LINE, not the line the check stands on.
    EXPECT_NE(error.find("localizer:42 false Unknown thread used for Localizer:set_post_processor"),
              std::string::npos)
        << error;
}

// Lookups on the loading thread while the main thread loads and flushes:
// the loading thread sees whole tables only.
TEST_F(LocalizerTest, LookupsOnTheLoadingThreadDuringLoadsAndFlushes)
{
    files.dir.write("a.xml", strings_file("<string id='a' value='A'/><string id='b' value='B'/>"));
    files.dir.write("c.xml", strings_file("<string id='c' value='C'/>"));
    ASSERT_TRUE(localizer->load("a.xml", idstring("g")));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread loading([&] {
        // Registered so that lookup takes the loading thread's branch; no function is set for it,
        // so texts come back as loaded.
        vko::ThreadRegistry::register_thread(vko::LOADING_THREAD);
        while (!done.load()) {
            const bool a = localizer->exists(idstring("a"));
            // "a" and "b" are published together, so once "a" is seen, "b" must be "B", or empty
            // if a flush came between the calls. Without "a" there is nothing to check, and "B"
            // lets the round pass.
            const std::string text = a ? localizer->lookup(idstring("b")) : "B";
            if (text != "B" && !text.empty())  // a flush may come between the two
                ++torn;
        }
        vko::ThreadRegistry::unregister_thread(vko::LOADING_THREAD);
    });
    for (int round = 0; round < 200; ++round) {
        localizer->flush();
        EXPECT_TRUE(localizer->load("a.xml", idstring("g")));
        EXPECT_TRUE(localizer->load("c.xml", idstring("g")));
        // The flush dropped this group, so each round publishes one more table from ids as well.
        localizer->ids(idstring("other"));
    }
    // Ends the loop, and the join makes the count of torn reads final before it is checked.
    done = true;
    loading.join();
    EXPECT_EQ(torn.load(), 0);
    // The last round loaded c.xml after its flush, so the text must be there.
    EXPECT_EQ(localizer->lookup(idstring("c")), "C");
}

} // namespace
