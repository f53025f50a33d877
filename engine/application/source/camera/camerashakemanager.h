#pragma once

// Camera shakes by name, from the file the Context names.

#include "veskox/utility/singleton.h"

#include <string>

namespace vko {

class CameraShakeManager : public Singleton<CameraShakeManager> {
public:
    CameraShakeManager() { publish_instance(); }
    void load(const std::string &path) { _file = path; }
    const std::string &file() const { return _file; }

private:
    std::string _file;
};

} // namespace vko
