#pragma once

// Sending a crash report after a crash (from the process that shows the crash
// report). Windows Error Reporting has no counterpart on Linux: there the
// answer is "Wer.dll is not available" and nothing is sent anywhere. The
// report itself is made against ErrorReportService, which a reporting
// service would implement.

#include <string>

namespace vko {

struct ExceptionPointers;

class ErrorReportService {
public:
    virtual ~ErrorReportService() = default;
    // An application-crash report ("APPCRASH", type 2) with its friendly
    // event name and application name.
    virtual bool create(const std::string &event_type, int report_type, const std::string &friendly_name,
                        const std::string &application_name) = 0;
    virtual bool set_parameter(int index, const std::string &name, const std::string &value) = 0;
    virtual bool add_dump(const ExceptionPointers *exception, int dump_type) = 0;
    virtual bool add_file(const std::string &path, int file_type, int flags) = 0;
    // False when the call itself fails; otherwise the service's result code.
    virtual bool submit(int consent, int flags, int &result) = 0;
    virtual void close() = 0;
};

// The system's reporting service, or null when there is none (always on Linux).
ErrorReportService *system_error_report_service();

// Reports the crash whose text is in the crash file. True when the report was
// queued, sent, handed to a debugger or accepted for later sending; the
// message text says what happened, one message per line.
bool submit_error_report(const std::string &crash_file, std::string &message);
bool submit_error_report(const std::string &crash_file, std::string &message, ErrorReportService *service);

} // namespace vko
