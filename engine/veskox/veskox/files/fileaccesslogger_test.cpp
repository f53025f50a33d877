/*
 * Opens real files through a DiskFileSystem, which reports each open to the logger the fixture has
 * created, then reads the log back and compares its text. Calls made directly on the logger cover
 * texts that no file name here supplies. A small checker confirms that lines are well-formed XML,
 * independently of the expected strings. The threaded tests rely on joining their threads before
 * the log is closed, so that no line is still on its way.
 */
#include "veskox/files/fileaccesslogger.h"

#include "tests/support/tempdir.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/utility/error.h"
#include "veskox/files/priorityfilesystem.h"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

using vko::FileAccessLogger;
using vko::testing::TempDir;

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line end, and the newline closing the log adds no empty last entry.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool valid_utf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The top bits of the first byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
        // stray continuation byte matches no case and gives 0.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        // Each following byte must have the form 10xxxxxx.
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// "   <name a="v" b="v" />" or without the blank: one self-closed element
// whose values hold only characters XML allows and known entities.
bool well_formed(const std::string &line, const std::string &element, const std::vector<std::string> &attributes)
{
    const std::string head = "   <" + element;
    if (line.compare(0, head.size(), head) != 0 || !valid_utf8(line))
        return false;
    // i never passes line.size(), so the compare calls below cannot throw; at the very end they
    // simply do not match.
    size_t i = head.size();
    for (const std::string &name : attributes) {
        const std::string start = " " + name + "=\"";
        if (line.compare(i, start.size(), start) != 0)
            return false;
        i += start.size();
        // The value ends at the next quote. An unescaped quote inside it would end it early, and
        // the text after it would then fail to match.
        while (i < line.size() && line[i] != '"') {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            // A raw tab fails here; it has to appear as "&#9;".
            if (c < 0x20 || c == '<')
                return false;
            if (c == '&') {
                const size_t semicolon = line.find(';', i);
                if (semicolon == std::string::npos)
                    return false;
                const std::string entity = line.substr(i + 1, semicolon - i - 1);
                // For "&#9;" the entity is "#9" and for "&#xFFFD;" it is "#xFFFD"; the size test
                // refuses a bare "#".
                const bool numeric = entity.size() > 1 && entity[0] == '#' &&
                                     entity.find_first_not_of("x0123456789ABCDEF", 1) == std::string::npos;
                if (!numeric && entity != "amp" && entity != "lt" && entity != "gt" && entity != "quot" &&
                    entity != "apos")
                    return false;
                // Stops on the semicolon, which the increment below steps over.
                i = semicolon;
            }
            ++i;
        }
        if (i >= line.size())
            return false;
        ++i;
    }
    // Accepts both endings the logger writes: " />" for opens and "/>" for boundaries.
    const std::string rest = line.substr(i);
    return rest == " />" || rest == "/>";
}

bool well_formed(const std::string &line)
{
    // The failed attribute is present only on failed opens, so both forms are tried; with it, the
    // first attempt stops at the unexpected rest.
    return well_formed(line, "open", {"path", "flags"}) || well_formed(line, "open", {"path", "flags", "failed"}) ||
           well_formed(line, "boundary", {"type", "name"});
}

class FileAccessLog : public ::testing::Test {
protected:
    void SetUp() override { dir.write("data/units/x.xml", "<unit/>"); }
    std::string log_text(const std::string &name = "_file_access_log.xml") { return dir.read(name); }

    // Members are built in this order: disk needs dir.path(), and on the way out the logger closes
    // its file before dir is destroyed.
    TempDir dir;
    FileAccessLogger logger;
    vko::DiskFileSystem disk{dir.path()};
};

TEST_F(FileAccessLog, WritesNothingWhileNoLogIsOpen)
{
    EXPECT_FALSE(logger.is_open());
    disk.open("data/units/x.xml", "r", "", 0);
    logger.log_boundary("level", "x");
    // Closing without an open log returns at once and creates no file.
    logger.close();
    EXPECT_FALSE(dir.exists("_file_access_log.xml"));
}

TEST_F(FileAccessLog, OneWellFormedLinePerOpen)
{
    // Holds the five characters XML has named entities for, in a file that really exists on disk.
    const std::string odd_name = "a&b<c>\"d'e.xml";
    dir.write("data/" + odd_name, "x");
    logger.open(dir / "_file_access_log.xml");
    disk.open("data/units/x.xml", "r", "", 0);
    // A failed open must be logged before the exception leaves, and a path leading out of the root
    // is logged the same way.
    EXPECT_THROW(disk.open("data/missing.xml", "r", "", 0), vko::DiskError);
    EXPECT_THROW(disk.open("../escape.xml", "r", "", 0), vko::DiskError);
    disk.open("data/" + odd_name, "rcl", "", 0);
    disk.open("data/new.xml", "w", "", 0);
    // 0x01 is not allowed in XML, 0xFF is never valid UTF-8 and 0xC3 lacks its second byte. Each
    // becomes one &#xFFFD;, while the '(' after 0xC3 is kept.
    logger.log_open(std::string("bad\x01\xff\xc3(\ttab.xml"), "bundle: <b>", true);
    logger.log_boundary("level", "tutorial&co");
    logger.close();

    const std::vector<std::string> lines = lines_of(log_text());
    const std::vector<std::string> expected = {
        "   <open path=\"data\\units\\x.xml\" flags=\"r\" />",
        "   <open path=\"data\\missing.xml\" flags=\"r\" failed=\"true\" />",
        "   <open path=\"..\\escape.xml\" flags=\"r\" failed=\"true\" />",
        "   <open path=\"data\\a&amp;b&lt;c&gt;&quot;d&apos;e.xml\" flags=\"rcl\" />",
        "   <open path=\"data\\new.xml\" flags=\"w\" />",
        "   <open path=\"bad&#xFFFD;&#xFFFD;&#xFFFD;(&#9;tab.xml\" flags=\"bundle: &lt;b&gt;\" />",
        "   <boundary type=\"level\" name=\"tutorial&amp;co\"/>",
    };
    EXPECT_EQ(lines, expected);
    for (const std::string &line : lines)
        EXPECT_TRUE(well_formed(line)) << line;
}

TEST_F(FileAccessLog, ThroughThePriorityListAMissingFileIsNotOpened)
{
    vko::PriorityFileSystem root;
    root.mount("/", &disk, 100, 0, false);
    logger.open(dir / "_file_access_log.xml");
    // The missing file gives an invalid archive, not an exception, and leaves no line: the log
    // below holds only the open that reached the disk.
    EXPECT_FALSE(vko::Archive::valid(root.open("/data/missing.xml", "r", "", 0)));
    EXPECT_TRUE(vko::Archive::valid(root.open("/data/units/x.xml", "r", "", 0)));
    logger.close();
    EXPECT_EQ(lines_of(log_text()), std::vector<std::string>{"   <open path=\"data\\units\\x.xml\" flags=\"r\" />"});
}

TEST_F(FileAccessLog, ASecondLogClosesTheFirst)
{
    logger.open(dir / "first.xml");
    logger.log_open("one", "r");
    // No close in between: opening the second log must finish the first, whose text is checked in
    // full below.
    logger.open(dir / "second.xml");
    logger.log_open("two", "r");
    logger.close();
    EXPECT_EQ(log_text("first.xml"), "   <open path=\"one\" flags=\"r\" />\n");
    EXPECT_EQ(log_text("second.xml"), "   <open path=\"two\" flags=\"r\" />\n");
}

TEST_F(FileAccessLog, PausedOpensAreNotLoggedAndOtherThreadsWait)
{
    logger.open(dir / "_file_access_log.xml");
    FileAccessLogger::pause();
    // The pausing thread returns from this call without writing; it must not block on the lock it
    // holds itself.
    logger.log_open("streamed", "r");
    std::thread other([&] { logger.log_open("other", "r"); });
    // Lines are flushed as they are written, so an empty file proves that nothing was logged,
    // whether or not the other thread has started yet.
    EXPECT_EQ(log_text(), "");
    FileAccessLogger::resume();
    // Joined before the next call, which fixes the order of "other" and "after" in the log.
    other.join();
    logger.log_open("after", "r");
    FileAccessLogger::resume();  // without a pause: nothing happens
    logger.close();
    EXPECT_EQ(lines_of(log_text()), (std::vector<std::string>{"   <open path=\"other\" flags=\"r\" />",
                                                               "   <open path=\"after\" flags=\"r\" />"}));
}

TEST_F(FileAccessLog, LinesOfSeveralThreadsNeverMix)
{
    logger.open(dir / "_file_access_log.xml");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread uses its own flags, "r0" to "r3", so the digit in a line tells who wrote
            // it.
            for (int i = 0; i < 200; ++i)
                disk.open("data/units/x.xml", "r" + std::to_string(t), "", 0);
        });
    for (auto &t : threads)
        t.join();
    logger.close();
    const std::vector<std::string> lines = lines_of(log_text());
    // 4 threads with 200 opens each; a lost or split line would change the count.
    ASSERT_EQ(lines.size(), 800u);
    for (const std::string &line : lines) {
        const std::string prefix = "   <open path=\"data\\units\\x.xml\" flags=\"r";
        // After the prefix come the thread's digit and the four characters of the ending, quote,
        // blank, slash and bracket: 5 in all. Text of a second line mixed in would break the
        // length or one of the checks below.
        ASSERT_EQ(line.size(), prefix.size() + 5) << line;
        ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
        ASSERT_TRUE(line[prefix.size()] >= '0' && line[prefix.size()] <= '3') << line;
        ASSERT_EQ(line.substr(prefix.size() + 1), "\" />") << line;
    }
}

} // namespace
