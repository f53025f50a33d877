/*
 * Reads the board file into a map of boards by name and answers lookups from it, for C++ callers
 * and for scripts. Loading passes over the root's children twice, templates before boards, so a
 * board may use a template that stands further down the file. Template settings are copied into
 * each board that names one, and the templates themselves are gone when loading ends. Refused
 * entries and failed lookups write to the same error text, so it holds whichever came last.
 */
#include "network/scoreboardmanager.h"

#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/xmldocument.h"

#include "lua.h"

#include <exception>

namespace vko {

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Sets or replaces one setting, keeping the first place of its name.
void put(Settings &settings, const std::string &name, const std::string &value)
{
    // The search is linear so that the vector keeps its order. With sort=ascending, ranks=100 in
    // place, putting ranks=10 and then laps=3 gives sort=ascending, ranks=10, laps=3: ranks
    // changes its value but not its place.
    for (auto &[key, old] : settings) {
        if (key == name) {
            old = value;
            return;
        }
    }
    settings.emplace_back(name, value);
}

// The element's attributes but the named ones.
void add_settings(Settings &settings, const XMLNode &node, std::initializer_list<const char *> skipped)
{
    // Each attribute goes through put, so one that is already in the settings is replaced. This is
    // how a board's own attributes win over those of its template.
    for (const XMLNode::Parameter &parameter : node.parameters()) {
        bool skip = false;
        for (const char *name : skipped)
            skip = skip || parameter.key == idstring(name);
        if (!skip)
            put(settings, parameter.key.c_str(), parameter.value.str());
    }
}

// A decimal id of 0 to MAX_BOARD_ID, nothing else.
bool read_id(const std::string &text, int32_t &id)
{
    // Eight characters are enough for 16777215 and keep the sum below far from overflow. Leading
    // zeros count too: "00000001" reads as 1, while the same number written with nine digits is
    // refused.
    if (text.empty() || text.size() > 8)
        return false;
    int64_t value = 0;
    for (const char c : text) {
        // A sign, a space or a letter ends the reading here, so "-1" and "4x" are both refused.
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    // Eight digits can still exceed the bound: 16777216 passes the length check and fails here.
    // The caller's id is written after this check and stays untouched on a refusal.
    if (value > ScoreBoardManager::MAX_BOARD_ID)
        return false;
    id = int32_t(value);
    return true;
}

} // namespace

ScoreBoardManager::ScoreBoardManager()
{
    publish_instance();
    // The result is not needed: when nothing loads, the manager simply has no boards and each
    // lookup answers null.
    load(BOARDS_FILE);
}

void ScoreBoardManager::refuse(const std::string &file, int line, const std::string &what)
{
    // An earlier error is overwritten, so after several refusals get_error shows the last, while
    // the log has a line for each. The file name appears as the caller spelled it.
    _error = file + ":" + std::to_string(line) + ": " + what;
    ERR << "[NPScoreRanking] " << _error << std::endl;
}

bool ScoreBoardManager::load(const std::string &file)
{
    std::string path = file;
    // BOARDS_FILE is spelled with backslashes, but the file system is asked with forward slashes.
    // The parameter itself stays unchanged for the messages.
    for (char &c : path) {
        if (c == '\\')
            c = '/';
    }
    VirtualFileSystem *files = VirtualFileSystem::instance();
    if (files == nullptr || !files->exists(path))
        return false;
    XMLDocument document;
    bool parsed = false;
    // A parser exception and a false result are treated alike, so a broken file cannot stop the
    // constructor.
    try {
        parsed = document.parse_from_file(path, 0);
    } catch (const std::exception &) {
        parsed = false;
    }
    if (!parsed)
        return false;
    if (document.name() == idstring("scoreboard")) { // a root of another name holds no boards
        std::map<std::string, Settings> layouts;
        for (const XMLNode *node : document.children(XMLNode::ELEMENT)) {
            if (node->name() != idstring("template"))
                continue;
            const std::string name = node->parameter_or(idstring("name"), "");
            // The first template of a name stays. Refusing empty names also means that a board
            // without a template can never match one.
            if (name.empty() || layouts.count(name) != 0) {
                refuse(file, node->line(),
                       name.empty() ? "a template without a name" : "template " + name + " named twice");
                continue;
            }
            // Indexing creates the entry even when the template has no attribute but its name, so
            // boards can still refer to it.
            add_settings(layouts[name], *node, {"name"});
        }
        // Several "scoreboards" groups may stand under the root, and their boards go into the same
        // map.
        for (const XMLNode *group : document.children(XMLNode::ELEMENT)) {
            if (group->name() != idstring("scoreboards"))
                continue;
            for (const XMLNode *node : group->children(XMLNode::ELEMENT)) {
                if (node->name() != idstring("board"))
                    continue;
                RankingBoard board;
                board.name = node->parameter_or(idstring("name"), "");
                board.layout = node->parameter_or(idstring("template"), "");
                const std::string id = node->parameter_or(idstring("id"), "");
                const auto layout = layouts.find(board.layout);
                // The checks form one chain, so an entry gets a single message, for the first
                // check it fails. read_id fills in board.id on the way, which the last branch
                // relies on.
                if (board.name.empty()) {
                    refuse(file, node->line(), "a board without a name");
                } else if (_boards.count(board.name) != 0) {
                    // The map is not cleared by load, so a name kept from an earlier load counts
                    // as taken too.
                    refuse(file, node->line(), "board " + board.name + " named twice");
                } else if (!read_id(id, board.id)) {
                    refuse(file, node->line(),
                           "board " + board.name + ": the id \"" + id + "\" is no number from 0 to " +
                               std::to_string(MAX_BOARD_ID));
                } else if (!board.layout.empty() && layout == layouts.end()) {
                    refuse(file, node->line(), "board " + board.name + " names the unknown template " + board.layout);
                } else {
                    // The template's settings must come first: add_settings then replaces them
                    // where the board has a value of its own.
                    if (layout != layouts.end())
                        board.settings = layout->second;
                    add_settings(board.settings, *node, {"name", "id", "template"});
                    // The map's pair builds its key before its value, so the name is copied before
                    // the board is moved from.
                    _boards.emplace(board.name, std::move(board));
                }
            }
        }
    }
    INF << "[NPScoreRanking] Initialized with " << file << std::endl;
    return true;
}

const RankingBoard *ScoreBoardManager::board(const std::string &name)
{
    const auto found = _boards.find(name);
    // The pointer leads into the map, whose elements stay in place when more boards are added. A
    // hit leaves the last error as it was.
    if (found != _boards.end())
        return &found->second;
    _error = "no ranking board " + name;
    return nullptr;
}

namespace {

// board(name) -> ScriptRankingBoard or nil
int script_board(lua_State *L, ScoreBoardManager &self)
{
    // Called as ScoreBoard:board(name), the object itself is argument 1, so the name is argument
    // 2.
    const RankingBoard *board = self.board(script::Arg<std::string>::read(L, 2));
    if (board == nullptr)
        lua_pushnil(L);
    else
        ScriptRankingBoard::push_new(L, *board);
    return 1;
}

} // namespace

void ScriptBinding<ScoreBoardManager>::methods(ScriptMethods<ScoreBoardManager> &m)
{
    m.custom<&script_board>("board");                   // board(name) -> ScriptRankingBoard or nil
    m.method<&ScoreBoardManager::error>("get_error");   // get_error() -> the last ranking error, "" for none
}

} // namespace vko
