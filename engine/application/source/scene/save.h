#pragma once

// Saving and loading games; a load asked for by scripts runs at the next
// frame.

#include "veskox/utility/singleton.h"

#include <string>

namespace vko {

class Save : public Singleton<Save> {
public:
    Save() { publish_instance(); }
    const std::string &pending_load() const { return _pending_load; }

private:
    std::string _pending_load;
};

} // namespace vko
