#pragma once

// The ranking boards, by name.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

namespace vko {

class ScoreBoardManager;
VKO_SCRIPT_CLASS(ScoreBoardManager, "ScoreBoardManager", NoScriptBase);

class ScoreBoardManager : public Singleton<ScoreBoardManager>, public ScriptReferenceBase, public ScriptReference<ScoreBoardManager> {
public:
    static constexpr uint32_t TYPE_ID = 0xC8C36ACF;
    VKO_SCRIPT_OBJECT(ScoreBoardManager, push_cached_handle)

    ScoreBoardManager() { publish_instance(); }
};

} // namespace vko
