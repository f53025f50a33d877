/*
 * Compares the laid-out script stack, the crash log's bytes and the script section of a foreign
 * thread with exact expected text. The table cases run through one loop over name, input and
 * output, with expected rows built by padding helpers that repeat the writer's column widths. The
 * log cases write into a temporary directory and then walk the file with a running offset, so a
 * stray or lost byte shows up at the block where it occurs.
 */
#include "crashlog.h"

#include "application.h"

#include "tests/support/tempdir.h"

#include "platform/signals.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <sstream>

namespace {

std::string table(const std::string &stack)
{
    std::ostringstream out;
    vko::write_script_stack_table(stack, out);
    return out.str();
}

// The two blanks after the padding are the gap that follows each cell. The cell must hold at most
// 30 characters, or the unsigned subtraction wraps; the cut name below is therefore spelled out
// without this helper.
std::string right30(const std::string &cell) { return std::string(30 - cell.size(), ' ') + cell + "  "; }
std::string left50(const std::string &cell) { return cell + std::string(50 - cell.size(), ' ') + "  "; }

TEST(ScriptStackTable, LaysOutLevelsInTwoColumns)
{
    // 38 characters in all, so a cut to 30 leaves nothing but 'n' and drops the parentheses.
    const std::string long_name = std::string(36, 'n') + "()";
    struct Case {
        const char *name;
        std::string stack;
        std::string text;
    } cases[] = {
        {"empty stack: no heading", "", ""},
        {"only blanks and line ends", " \n\n  \n", ""},
        {"named levels", "update() main.lua:12\nstep() lib/a.lua:3\n",
         "Script stack:\n" + right30("update()") + left50("main.lua:12") + "\n" + right30("step()") +
             left50("lib/a.lua:3") + "\n"},
        {"a level without a name gets a blank first cell", "=[C]\n",
         "Script stack:\n" + right30(" ") + left50("=[C]") + "\n"},
        // The flag follows the words only: after "p2" the name g() lands on
        // the left and p3 starts a row that never ends.
        {"flag flips per word", "f() p1\np2\ng() p3\n",
         "Script stack:\n" + right30("f()") + left50("p1") + "\n" + right30(" ") + left50("p2") + "\n" +
             right30("g()") + left50(" ") + "\n" + right30("p3")},
        {"names are cut to 30, positions are not", long_name + " " + std::string(60, 'p') + "\n",
         "Script stack:\n" + std::string(30, 'n') + "  " + std::string(60, 'p') + "  \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table(c.stack), c.text);
    }
}

TEST(CrashLog, EachBlockIsAppendedInTheLogLayout)
{
    vko::testing::TempDir dir;
    const std::string path = dir / "crashlog.txt";
    // Two calls on one path show that the second block is added after the first and does not
    // replace it.
    vko::append_crash_log_block(path, "first crash", "\n\n");
    vko::append_crash_log_block(path, "second crash", "\n\n");
    const std::string dashes(70, '-');
    const std::string log = dir.read("crashlog.txt");
    size_t at = 0;
    for (const char *text : {"first crash", "second crash"}) {
        SCOPED_TRACE(text);
        // 72 is the 70 dashes and the two line ends after them.
        ASSERT_EQ(log.compare(at, 72, dashes + "\n\n"), 0) << log;
        at += 72;
        // The date line in asctime's form, e.g. "Thu Dec 17 20:33:51 2026".
        const size_t date_end = log.find('\n', at);
        // 24 is the length of asctime's line without its line end; %e pads a one-digit day with a
        // blank, so the length holds for every day of the month.
        ASSERT_EQ(date_end - at, 24u) << log;
        std::tm parsed{};
        EXPECT_NE(strptime(log.substr(at, 24).c_str(), "%a %b %e %H:%M:%S %Y", &parsed), nullptr) << log;
        at = date_end + 1;
        // The date's own line end is already behind the offset. The two line ends here come from
        // the format string, and the two after the text are the trailer passed above.
        const std::string rest = std::string("\n\n") + text + "\n\n";
        ASSERT_EQ(log.compare(at, rest.size(), rest), 0) << log;
        at += rest.size();
    }
    // Nothing may follow the second trailer.
    EXPECT_EQ(at, log.size()) << log;
}

TEST(CrashLog, AFileThatCannotBeOpenedIsSkipped)
{
    vko::testing::TempDir dir;
    // Append mode creates a missing file but not a missing folder, so the open fails.
    vko::append_crash_log_block(dir / "missing/crashlog.txt", "text", "");
    EXPECT_FALSE(dir.exists("missing"));
}

// Threads that run no scripts add nothing, and neither does a question
// about another thread than the crashing one.
TEST(ScriptStackTable, ThreadsWithoutAnInterpreterAddNoSection)
{
    std::string other_thread, wrong_id;
    // Joined at once, so both strings captured by reference are filled before they are compared.
    std::thread([&] {
        std::ostringstream out;
        vko::Application::write_script_stack(vko::platform::current_thread_id(), out);
        other_thread = out.str();
        std::ostringstream wrong;
        vko::Application::write_script_stack(vko::platform::current_thread_id() + 1, wrong);
        wrong_id = wrong.str();
    }).join();
    EXPECT_EQ(other_thread, "");
    EXPECT_EQ(wrong_id, "");
}

} // namespace
