/*
 * Runs submit_error_report against a fake service and compares the returned answer, the joined
 * message text and the recorded sequence of service calls. FakeService is set up through its
 * public fields before the call: the flags make single steps fail and result picks the submission
 * code. The tests cover a missing service, the result codes, the contents of a successful report
 * and the failing steps.
 */
#include "veskox/crash/errorreport.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// A reporting service that answers as told and remembers what it was given.
struct FakeService : vko::ErrorReportService {
    bool create_works = true, dump_works = true, file_works = true, submit_works = true;
    int result = 1;
    std::vector<std::string> calls;
    // Kept apart from calls, so the expected call sequences contain no parameter entries.
    std::map<int, std::pair<std::string, std::string>> parameters;

    bool create(const std::string &event_type, int report_type, const std::string &friendly_name,
                const std::string &application_name) override
    {
        calls.push_back("create " + event_type + " " + std::to_string(report_type) + " " + friendly_name + " " +
                        application_name);
        return create_works;
    }
    bool set_parameter(int index, const std::string &name, const std::string &value) override
    {
        parameters[index] = {name, value};
        return true;
    }
    bool add_dump(const vko::ExceptionPointers *, int dump_type) override
    {
        calls.push_back("dump " + std::to_string(dump_type));
        return dump_works;
    }
    bool add_file(const std::string &path, int file_type, int flags) override
    {
        calls.push_back("file " + path + " " + std::to_string(file_type) + " " + std::to_string(flags));
        return file_works;
    }
    bool submit(int consent, int flags, int &answer) override
    {
        calls.push_back("submit " + std::to_string(consent) + " " + std::to_string(flags));
        answer = result;
        return submit_works;
    }
    void close() override { calls.push_back("close"); }
};

// One line for the application and one for the fault module. The closing line break is there
// because most expectations append a further message.
const char *const VERSION_MESSAGES = "Cannot fetch application version\nCannot fetch application version\n";

TEST(ErrorReport, WithoutAReportingServiceNothingIsSent)
{
    // Starts non-empty to show that the old text is replaced even when no service exists.
    std::string message = "old";
    EXPECT_FALSE(vko::submit_error_report("/tmp/crash.txt", message));
    EXPECT_EQ(message, "Wer.dll is not available");
}

TEST(ErrorReport, SubmissionResultsGiveTheAnswerAndTheMessage)
{
    // Codes 1 to 8 have their own message; 9 stands for the values that fall to the default
    // branch.
    struct Case {
        int result;
        bool ok;
        const char *message;
    } cases[] = {
        {1, true, "Report queued"},
        {2, true, "Report sent"},
        {3, true, "Debugging"},
        {4, false, "Error reporting failed"},
        {5, false, "Error reporting is disabled"},
        {6, false, "Error reporting was canceled"},
        {7, false, "Error reporting queuing is disabled"},
        {8, true, "ASync report submission"},
        {9, false, "Unknown response from the server"},
    };
    for (const Case &c : cases) {
        FakeService service;
        service.result = c.result;
        std::string message;
        EXPECT_EQ(vko::submit_error_report("/tmp/crash.txt", message, &service), c.ok) << c.result;
        EXPECT_EQ(message, std::string(VERSION_MESSAGES) + c.message);
        // The report is closed last for refused results too.
        EXPECT_EQ(service.calls.back(), "close");
    }
}

TEST(ErrorReport, TheReportDescribesTheApplicationAndCarriesTheCrashFile)
{
    FakeService service;
    std::string message;
    ASSERT_TRUE(vko::submit_error_report("/tmp/crash.txt", message, &service));
    // The whole sequence is compared, so a reordered or extra step fails. 112 is the decimal form
    // of the 0x70 submit flags, and the test binary must be named vko_unit_tests.
    EXPECT_EQ(service.calls, (std::vector<std::string>{"create APPCRASH 2 Stopped working vko_unit_tests", "dump 2",
                                                       "file /tmp/crash.txt 5 3", "submit 2 112", "close"}));
    const char *names[] = {"Application Name",     "Application Version",    "Application Timestamp",
                           "Fault Module Name",    "Fault Module Version",   "Fault Module Timestamp",
                           "Exception Code",       "Exception Offset"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(service.parameters[i].first, names[i]);
    EXPECT_EQ(service.parameters[0].second, "vko_unit_tests");
    EXPECT_EQ(service.parameters[1].second, "0.0.0.0");
    // The reported address is that of make_report, which is linked into the test binary, so fault
    // module and application are the same.
    EXPECT_EQ(service.parameters[3].second, "vko_unit_tests");
    EXPECT_EQ(service.parameters[6].second, "c0000005");
    // The offset changes with each build, so only its "0x" prefix is checked.
    EXPECT_EQ(service.parameters[7].second.rfind("0x", 0), 0u);
}

TEST(ErrorReport, FailuresAreReportedInTheMessages)
{
    FakeService no_file;
    // Both steps fail in one run: the dump's message shows that the work went on to the file step.
    no_file.file_works = false;
    no_file.dump_works = false;
    std::string message;
    EXPECT_FALSE(vko::submit_error_report("/tmp/crash.txt", message, &no_file));
    EXPECT_EQ(message, std::string(VERSION_MESSAGES) + "Cannot generate dump\nCannot add the crashlog file");
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    for (const std::string &call : no_file.calls)
        EXPECT_NE(call.rfind("submit", 0), 0u) << "nothing is submitted without the crash file";

    FakeService no_report;
    no_report.create_works = false;
    EXPECT_FALSE(vko::submit_error_report("/tmp/crash.txt", message, &no_report));
    // create fails before the parameters are built, so the version messages are absent, and those
    // of the previous report have been cleared.
    EXPECT_EQ(message, "Report create report");

    FakeService refused;
    refused.submit_works = false;
    EXPECT_FALSE(vko::submit_error_report("/tmp/crash.txt", message, &refused));
    // A failed submit call adds no line of its own; what remains are the version messages without
    // the final line break.
    EXPECT_EQ(message, std::string(VERSION_MESSAGES).substr(0, std::string(VERSION_MESSAGES).size() - 1));
}

} // namespace
