#pragma once

// The ranking boards scripts read. Construction loads the board file; a
// file that is missing or does not parse loads nothing.

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string>

namespace vko {

class ScoreBoardManager;
VKO_SCRIPT_CLASS(ScoreBoardManager, "ScoreBoardManager", NoScriptBase);

class ScoreBoardManager : public Singleton<ScoreBoardManager>,
                          public ScriptReferenceBase,
                          public ScriptReference<ScoreBoardManager> {
public:
    static constexpr uint32_t TYPE_ID = 0xC8C36ACF;
    VKO_SCRIPT_OBJECT(ScoreBoardManager, push_cached_handle)

    static constexpr const char *BOARDS_FILE = "data\\settings\\scoreboards.xml";

    ScoreBoardManager();

    // True when the file parsed (whatever its root).
    bool load(const std::string &file);
};

} // namespace vko
