#pragma once

// The ranking boards scripts read. Construction loads the board file:
// under its root "scoreboard", layouts ("template", with a name and the
// settings their boards share) and boards (each "board" of "scoreboards",
// with a name, an id, an optional template and settings of its own). A
// file that is missing or does not parse loads nothing; an entry that
// fails its checks is left out with one ERR line, and the rest load.

#include "network/scriptrankingboard.h"

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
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
    // Ids reach scripts as their numbers, whose 24 bits of mantissa hold
    // every id up to this one exactly.
    static constexpr int32_t MAX_BOARD_ID = (1 << 24) - 1;

    ScoreBoardManager();

    // True when the file parsed (whatever its root).
    bool load(const std::string &file);
    // The board of that name; null, and that as the last error, when there
    // is none.
    const RankingBoard *board(const std::string &name);
    // The last ranking error, empty while there was none.
    std::string error() const { return _error; }
    size_t size() const { return _boards.size(); }

private:
    void refuse(const std::string &file, int line, const std::string &what);

    std::map<std::string, RankingBoard> _boards;
    std::string _error;
};

} // namespace vko
