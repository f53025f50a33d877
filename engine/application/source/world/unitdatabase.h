#pragma once

// The unit definitions of the data tree, by unit name.

#include "veskox/utility/singleton.h"

#include <string>

namespace vko {

class UnitDatabase : public Singleton<UnitDatabase> {
public:
    UnitDatabase() { publish_instance(); }
    // Reads the definitions of the unit directory.
    void load(const std::string &directory) { _directory = directory; }
    const std::string &directory() const { return _directory; }

private:
    std::string _directory;
};

} // namespace vko
