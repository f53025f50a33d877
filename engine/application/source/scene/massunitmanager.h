#pragma once

// Units placed in masses by levels; it knows the level being run.

#include "veskox/utility/singleton.h"

#include <string>

namespace vko {

class MassUnitManager : public Singleton<MassUnitManager> {
public:
    MassUnitManager() { publish_instance(); }
    void set_level(const std::string &level) { _level = level; }
    const std::string &level() const { return _level; }

private:
    std::string _level;
};

} // namespace vko
