/*
 * Turns engine paths into the virtual file system's form; program_file passes its finished name
 * through data_path last, so separators from each part are converted.
 */
#include "settings/datapath.h"

#include "settings/context.h"

#include "veskox/files/compiledpath.h"

namespace vko {

std::string data_path(const std::string &path)
{
    std::string result = path;
    for (char &c : result) {
        if (c == '\\')
            c = '/';
    }
    // Runs after the conversion, so "\\a\b" loses both leading separators and gives "a/b".
    while (!result.empty() && result.front() == '/')
        result.erase(result.begin());
    return result;
}

std::string program_file(const std::string &program)
{
    return data_path(compiled_file_path(Context::instance()->settings().data_path + program + ".lua", PLATFORM_WIN32));
}

} // namespace vko
