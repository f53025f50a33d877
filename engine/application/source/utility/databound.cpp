/*
 * Keeps a per-thread chain of the files being read and turns a refused number into an exception or
 * a log line. Each scope stores the one it replaced, and bounded calls refuse_data_number with its
 * texts ready made.
 */
#include "utility/databound.h"

#include "veskox/script/scriptinterrupt.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <ostream>
#include <utility>

namespace vko {

namespace {

thread_local const DataFileScope *t_innermost = nullptr;

} // namespace

DataFileScope::DataFileScope(std::string file) : _file(std::move(file)), _outer(t_innermost) { t_innermost = this; }

// Puts the outer scope back, so scopes must end in reverse order and on the thread that made them.
DataFileScope::~DataFileScope() { t_innermost = _outer; }

const std::string &data_file_in_reading()
{
    // Static, because the caller gets a reference that must outlive the call.
    static const std::string none;
    return t_innermost != nullptr ? t_innermost->_file : none;
}

void refuse_data_number(const DataNumber &number, const std::string &value, const std::string &beyond,
                        const std::string &fallback)
{
    std::string text = std::string(number.component) + " " + number.what + " " + value;
    if (!number.file.empty())
        text += " in " + number.file;
    text += " " + beyond;
    if (script::running_call().state != nullptr) // the file was read for this call: the call fails
        throw DataError(text);
    ERR << text << "; " << fallback << " is used" << std::endl;
}

} // namespace vko
