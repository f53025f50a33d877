#include "crashreport.h"

#include "crashreceivers.h"
#include "startup.h"

#include "veskox/utility/system.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace vko::startup {

// Without a display the report is the dialog's text on standard output; it
// offers no sending and answers "Close".
void show_error_report(const std::string &title, const std::string &message)
{
    std::string report = title + "\n\n" + "The application has terminated unexpectedly\n" +
                         "We apologize for the inconvenience!\n";
    if (!message.empty())
        report += "\nDetails\n\n" + message + "\n";
    report += "\n[Close]\n";
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
}

void run_crash_report(const std::string &crash_file)
{
    std::string text;
    if (!crash_file.empty()) {
        entry_state().crash_file_path = crash_file;
        std::ifstream in(crash_file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!text.empty())
        show_error_report("Error in application", text);
    else
        show_error_report("Error in application!", "An error has occured.");
    // The crashed run's temporary file has been reported; any other file
    // named here is the user's and stays.
    if (is_temporary_crash_file(crash_file))
        std::remove(crash_file.c_str());
    return_to_media_center();
    terminate_process(0);
}

} // namespace vko::startup
