/*
 * Builds one crash report and sends it through an ErrorReportService, gathering lines of text
 * about the outcome. submit_error_report stores the crash file's path and clears the message list,
 * make_report drives the service in a fixed order (create, parameters, dump, file, submit, close),
 * and the gathered lines are joined into the caller's message. The path and the list are
 * process-wide and have no lock, so two reports must not be made at the same time. Without a
 * service the work stops before either is touched.
 */
#include "veskox/crash/errorreport.h"

#include "platform/system.h"
#include "platform/unwind.h"
#include "veskox/crash/crashhandler.h"

#include <cstdio>
#include <vector>

namespace vko {

namespace {

constexpr int REPORT_TYPE_APPLICATION_CRASH = 2;
constexpr int DUMP_TYPE_MINI = 2;
constexpr int FILE_TYPE_OTHER = 5;
constexpr int FILE_FLAGS_DELETE_WHEN_DONE_ANONYMOUS = 3;
constexpr int CONSENT_APPROVED = 2;
constexpr int SUBMIT_FLAGS = 0x70; // registered data, out of process, keep the interface open
// Limits only the name given to create; the "Application Name" parameter carries the full one.
constexpr size_t NAME_LIMIT = 128;

// The report being made: process-wide, as only one is ever made at a time.
std::string g_crash_file;
// Helpers append here as a side effect, and the caller sees the lines in the order they were
// pushed.
std::vector<std::string> g_messages;

std::string file_name(const std::string &path)
{
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ELF files carry no version resource to read.
std::string file_version(const std::string &)
{
    g_messages.push_back("Cannot fetch application version");
    return "0.0.0.0";
}

// The format must take exactly one unsigned long long; "%08llx" turns 0xC0000005 into "c0000005".
std::string hex(const char *format, unsigned long long value)
{
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

std::string pointer_text(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", reinterpret_cast<void *>(static_cast<uintptr_t>(value)));
    return text;
}

bool make_report(ErrorReportService &service, const ExceptionPointers &exception)
{
    const std::string application = file_name(platform::executable_path());
    if (!service.create("APPCRASH", REPORT_TYPE_APPLICATION_CRASH, "Stopped working",
                        application.substr(0, NAME_LIMIT))) {
        g_messages.push_back("Report create report");
        return false;
    }

    std::string module_path;
    uint64_t module_base = 0;
    if (!platform::module_at(exception.address, module_path, module_base))
        module_path = application;
    const std::string module = file_name(module_path);
    // Relative to the module's base, so the value does not depend on where the module was loaded:
    // 0x7f0000001234 in a module at 0x7f0000000000 gives 0x1234. A null address gives 0 instead of
    // wrapping around.
    const uint64_t offset = exception.address ? reinterpret_cast<uintptr_t>(exception.address) - module_base : 0;

    // Braced initialisers run left to right, so the two file_version calls put their messages into
    // the list before those of the later steps.
    const std::string parameters[8][2] = {
        {"Application Name", application},
        {"Application Version", file_version(application)},
        {"Application Timestamp", hex("%llx", 0)}, // ELF files carry no link time
        {"Fault Module Name", module},
        {"Fault Module Version", file_version(module)},
        {"Fault Module Timestamp", hex("%llx", 0)},
        {"Exception Code", hex("%08llx", exception.code)},
        {"Exception Offset", pointer_text(offset)},
    };
    for (int i = 0; i < 8; ++i)
        service.set_parameter(i, parameters[i][0], parameters[i][1]);

    // A missing dump is only noted and the report goes on; a missing crash file ends it, and the
    // report must then be closed here.
    if (!service.add_dump(&exception, DUMP_TYPE_MINI))
        g_messages.push_back("Cannot generate dump");
    if (!service.add_file(g_crash_file, FILE_TYPE_OTHER, FILE_FLAGS_DELETE_WHEN_DONE_ANONYMOUS)) {
        g_messages.push_back("Cannot add the crashlog file");
        service.close();
        return false;
    }

    int result = 0;
    bool submitted = service.submit(CONSENT_APPROVED, SUBMIT_FLAGS, result);
    bool ok = false;
    // The result code counts only when the call itself worked; a failed call adds no message and
    // leaves ok false.
    if (submitted) {
        switch (result) {
        case 1: g_messages.push_back("Report queued"); ok = true; break;
        case 2: g_messages.push_back("Report sent"); ok = true; break;
        case 3: g_messages.push_back("Debugging"); ok = true; break;
        case 4: g_messages.push_back("Error reporting failed"); break;
        case 5: g_messages.push_back("Error reporting is disabled"); break;
        case 6: g_messages.push_back("Error reporting was canceled"); break;
        case 7: g_messages.push_back("Error reporting queuing is disabled"); break;
        case 8: g_messages.push_back("ASync report submission"); ok = true; break;
        default: g_messages.push_back("Unknown response from the server"); break;
        }
    }
    service.close();
    return ok;
}

} // namespace

ErrorReportService *system_error_report_service()
{
    return nullptr;
}

bool submit_error_report(const std::string &crash_file, std::string &message)
{
    return submit_error_report(crash_file, message, system_error_report_service());
}

bool submit_error_report(const std::string &crash_file, std::string &message, ErrorReportService *service)
{
    if (!service) {
        message = "Wer.dll is not available";
        return false;
    }
    g_crash_file = crash_file;
    g_messages.clear();

    // The report describes this very place, as the crash that the original
    // provoked here on purpose would have (an access violation); nothing
    // faults for it.
    ExceptionPointers exception;
    exception.code = 0xC0000005;
    exception.address = reinterpret_cast<void *>(&make_report);
    bool result = make_report(*service, exception);

    // Line breaks go between messages only, so the text never ends in one added here.
    message.clear();
    for (const std::string &m : g_messages) {
        if (!message.empty())
            message += "\n";
        message += m;
    }
    return result;
}

} // namespace vko
