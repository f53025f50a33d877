#pragma once

// Names of the compiled files that sit beside a data tree's sources under
// the per-platform compiled directory.

#include <string>

namespace vko::inplace {

// The compiled name of an XML file: ".xml" (the four characters from the
// last '.') becomes ".xmb", in native form, under the platform's compiled
// directory. Any other name fails the internal check.
std::string xmb_name(const std::string &path, int platform);

} // namespace vko::inplace
