#pragma once

// The ranking boards, by name.

#include "veskox/utility/singleton.h"

namespace vko {

class ScoreBoardManager : public Singleton<ScoreBoardManager> {
public:
    ScoreBoardManager() { publish_instance(); }
};

} // namespace vko
