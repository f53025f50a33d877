#include "veskox/utility/configfile.h"

namespace vko {

std::string ConfigFile::get_string(const std::string &) { return std::string(); }
bool ConfigFile::try_get_string(const std::string &, std::string &out) { out.clear(); return false; }
bool ConfigFile::get_bool(const std::string &, bool default_value) { return default_value; }
int ConfigFile::get_int(const std::string &, int default_value) { return default_value; }

} // namespace vko
