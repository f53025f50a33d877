#pragma once

// A ranking board as the board file describes it, and the script class
// that hands one to scripts: a copy of the board that the script owns,
// deleted with its last handle.

#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

namespace vko {

struct RankingBoard {
    std::string name;
    int32_t id = 0;
    std::string layout;   // the template it takes its settings from, empty for none
    // The layout's settings, then the board's own, by name.
    std::vector<std::pair<std::string, std::string>> settings;
};

class ScriptRankingBoard;
VKO_SCRIPT_CLASS(ScriptRankingBoard, "ScriptRankingBoard", NoScriptBase);

class ScriptRankingBoard final : public ScriptReferenceBase, public ScriptReference<ScriptRankingBoard> {
public:
    static constexpr uint32_t TYPE_ID = 0xC8C48ABD;
    VKO_SCRIPT_OBJECT(ScriptRankingBoard, push_new_handle)

    explicit ScriptRankingBoard(RankingBoard board) : _board(std::move(board)) {}

    // Made for a script, deleted with its last handle.
    void on_last_reference() override { delete this; }

    const RankingBoard &board() const { return _board; }

    // Pushes a handle of a new object holding a copy of the board.
    static void push_new(lua_State *L, const RankingBoard &board);

private:
    RankingBoard _board;
};

} // namespace vko
