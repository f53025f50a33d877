/*
 * Pins down the text of failed checks, the kinds of error that callers can tell apart, and the
 * conversion of a reader's failure into a DataError. The tests raise real errors and catch them by
 * type, so both the class hierarchy and the order of the handlers in read_data_file are exercised.
 * The last test changes process-wide state: once the pure virtual handler is installed, nothing
 * here removes it.
 */
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

int line_of_failing_check = 0;

void failing_check(int value, const char *text)
{
    // Must stay directly above the check, because the expected message is built from this number.
    line_of_failing_check = __LINE__ + 1;
    VKO_ASSERT(value == 0, text);
}

TEST(Assertion, MessageLayoutIsPathLineConditionText)
{
    const std::string path = __FILE__;
    struct Case {
        const char *text;
        std::string expected_tail;
    } cases[] = {
        {"do not retain NULL", " value == 0 do not retain NULL"},
        {"", " value == 0 "},  // an empty text still leaves the blank after the condition
    };
    for (const Case &c : cases) {
        try {
            failing_check(1, c.text);
            // Reports through gtest's own failure record and returns, so the handler below does
            // not see it.
            FAIL() << "no error raised";
        } catch (const vko::ErrorWithCStack &e) {
            EXPECT_EQ(std::string(e.what()),
                      path + ":" + std::to_string(line_of_failing_check) + c.expected_tail);
        }
    }
    EXPECT_NO_THROW(failing_check(0, "never built"));
}

TEST(Assertion, PathIsRelativeToTheSourceTree)
{
    // rfind from position 0 can match only at the start, which makes this a prefix test. It holds
    // only when the compiler is given paths relative to the source tree.
    EXPECT_EQ(std::string(__FILE__).rfind("engine/veskox/veskox/utility/", 0), 0u) << __FILE__;
}

TEST(Assertion, StreamedMessageAndFixedLocation)
{
    try {
        // The condition appears in the message as it is spelled here, and the streamed parts are
        // joined without blanks between them.
        VKO_ASSERT_AT("collections/symboltable", 44, 1 < 0, "value " << 7 << '!');
        FAIL();
    } catch (const vko::ErrorWithCStack &e) {
        EXPECT_STREQ(e.what(), "collections/symboltable:44 1 < 0 value 7!");
    }
}

TEST(ErrorTypes, HierarchySeparatesDiskErrors)
{
    bool engine_caught = false;
    try {
        throw vko::OOMException("Out of main memory", 4096);
    } catch (const vko::ErrorWithCStack &e) {
        engine_caught = true;
        // Catching by reference keeps the thrown object whole, so the size of the request can
        // still be reached from the base class.
        const auto *oom = dynamic_cast<const vko::OOMException *>(&e);
        ASSERT_NE(oom, nullptr);
        EXPECT_EQ(oom->requested(), 4096u);
    }
    EXPECT_TRUE(engine_caught);

    bool disk_seen_as_engine_error = false;
    bool disk_seen_as_runtime_error = false;
    try {
        // The inner handler would take the error if DiskError derived from ErrorWithCStack;
        // reaching the outer one proves that it does not.
        try {
            throw vko::DiskError("[File] cannot open");
        } catch (const vko::ErrorWithCStack &) {
            disk_seen_as_engine_error = true;
        }
    } catch (const std::runtime_error &e) {
        disk_seen_as_runtime_error = true;
        EXPECT_STREQ(e.what(), "[File] cannot open");
    }
    EXPECT_FALSE(disk_seen_as_engine_error);
    EXPECT_TRUE(disk_seen_as_runtime_error);
}

// A reader's failure over a file leaves as a DataError naming the file once;
// the caller's own refusals, memory and script failures keep their kind.
TEST(ErrorTypes, ReadersFailuresBecomeDataErrorsNamingTheFile)
{
    enum Kind { DATA, ARGUMENT, OOM, SCRIPT };
    struct Case {
        const char *name;
        std::function<void()> reader;
        Kind kind;
        // For DATA this is only the required beginning of the message; for the other kinds it is
        // the whole message.
        std::string what;
    } cases[] = {
        {"engine check", [] { throw vko::ErrorWithCStack("bad count"); }, DATA, "data/a.xml: bad count"},
        {"ended early", [] { throw std::range_error("past end"); }, DATA, "data/a.xml: past end"},
        {"names the file already", [] { throw vko::ErrorWithCStack("data/a.xml (3): bad tag"); }, DATA,
         "data/a.xml (3): bad tag"},
        {"data check", [] { VKO_CHECK_DATA(1 == 2, "no"); }, DATA, "data/a.xml: "},
        {"argument", [] { throw vko::ArgumentError("a count of -1"); }, ARGUMENT, "a count of -1"},
        {"memory", [] { throw vko::OOMException("Out of main memory", 16); }, OOM, "Out of main memory"},
        {"script", [] { throw vko::ScriptFailure("x.lua:1: boom"); }, SCRIPT, "x.lua:1: boom"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            vko::read_data_file("data/a.xml", c.reader);
            FAIL() << "nothing raised";
        } catch (const vko::DataError &e) {
            EXPECT_EQ(c.kind, DATA);
            // The data check puts its own source path and line after the file name, so only the
            // prefix is compared. For the message that already names data/a.xml, a second prefix
            // would make this fail.
            EXPECT_EQ(std::string(e.what()).rfind(c.what, 0), 0u) << e.what();
        } catch (const vko::ArgumentError &e) {
            // These three kinds are siblings of DataError, so the order of the handlers does not
            // matter, and the unchanged text shows that no file name was added.
            EXPECT_EQ(c.kind, ARGUMENT);
            EXPECT_EQ(e.what(), c.what);
        } catch (const vko::OOMException &e) {
            EXPECT_EQ(c.kind, OOM);
            EXPECT_EQ(e.what(), c.what);
        } catch (const vko::ScriptFailure &e) {
            EXPECT_EQ(c.kind, SCRIPT);
            EXPECT_EQ(e.what(), c.what);
        }
    }
    // Without a failure the body's result passes straight through.
    EXPECT_EQ(vko::read_data_file("data/a.xml", [] { return 5; }), 5);
}

extern "C" void __cxa_pure_virtual();

TEST(PureVirtualCall, RaisesEngineErrorOnceInstalled)
{
    // The run time's entry is what a vtable slot of a pure virtual function
    // points at. Called through an opaque pointer, as a real stale-object call
    // would be: a call the optimiser can see through is undefined behaviour
    // it may delete.
    void (*volatile slot)() = &__cxa_pure_virtual;
    // Has to come before the call: without the handler the entry point aborts, which would end the
    // whole test run.
    vko::install_pure_virtual_handler();
    try {
        slot();
        FAIL() << "the pure virtual call went unnoticed";
    } catch (const vko::ErrorWithCStack &e) {
        EXPECT_STREQ(e.what(), "Pure virtual function call");
    }
}

} // namespace
