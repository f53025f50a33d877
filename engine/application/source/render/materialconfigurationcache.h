#pragma once

// Material configurations shared between models, made once per
// configuration. Empty until models ask for configurations.

#include "veskox/utility/singleton.h"

namespace vko {

class MaterialConfigurationCache : public Singleton<MaterialConfigurationCache> {
public:
    MaterialConfigurationCache() { publish_instance(); }
};

} // namespace vko
