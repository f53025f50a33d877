#pragma once

// Physics materials and simulation settings from the data tree.

#include "veskox/utility/singleton.h"

#include <string>

namespace vko {

class PhysicsSettings : public Singleton<PhysicsSettings> {
public:
    PhysicsSettings() { publish_instance(); }
    void load(const std::string &path) { _file = path; }
    const std::string &file() const { return _file; }

private:
    std::string _file;
};

} // namespace vko
