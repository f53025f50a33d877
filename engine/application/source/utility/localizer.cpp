/*
 * Looks up localized texts in a table that is never changed once published. Changes go into a new
 * table, a copy of the current one or an empty one, which publish swaps in, while readers keep the
 * old one alive through their shared_ptr. A found text then passes through the script function
 * installed for the calling thread. The lock covers the pointer but not the copying, so the calls
 * that publish (load, flush and ids) belong on one thread: of two overlapping changes, the later
 * publish would drop the other's.
 */
#include "utility/localizer.h"

#include "veskox/config/database.h"
#include "veskox/config/node.h"
#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/interpreter.h"
#include "veskox/script/protectedcall.h"
#include "veskox/threads/threadregistry.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/xml/xmldocument.h"

#include "platform/files.h"

#include "lua.h"

#include <exception>
#include <map>
#include <set>
#include <unordered_map>

namespace vko {

// Built by one load or flush, then only read.
struct Localizer::Table {
    std::unordered_map<idstring, std::string> texts;
    // Ids in order of adding, repeats included; an empty list marks a group that was asked for
    // before anything was added to it.
    std::map<idstring, std::vector<idstring>> groups;
    // Names exactly as given to load, so two spellings of one file count as two sources.
    std::set<std::string> loaded_sources;

    void add(idstring id, const std::string &text, idstring group)
    {
        // Returns before either map is touched, so a group lists no id that lacks a text.
        if (id == idstring() || text.empty())
            return;
        texts[id] = text;  // the source loaded last wins
        if (group != idstring())
            groups[group].push_back(id);
    }
};

namespace {

// The line its check reports; scripts and logs have seen it.
constexpr int UNKNOWN_THREAD_LINE = 42;

// Made once, on the first call, and then compared with the name of each child a load walks.
const idstring &string_word()
{
    static const idstring word("string");
    return word;
}

// A strings file of the data tree: an ".xml" name through its compiled form
// where there is one, any other name as XML text. False when it cannot be
// used; what the reader refuses is one line naming the file.
bool read_strings_file(XMLDocument &document, const std::string &source)
{
    // Judged from the last dot and by exact case: "a.xml.txt" and "A.XML" are both opened as plain
    // XML text.
    const size_t dot = source.rfind('.');
    const bool xml_name = dot != std::string::npos && source.compare(dot, 4, ".xml") == 0;
    try {
        if (xml_name)
            return document.parse_from_file(source, 0);
        // No file system or no such file is a silent false; the ERR line below is for what throws.
        VirtualFileSystem *files = VirtualFileSystem::instance();
        if (files == nullptr || !files->exists(source))
            return false;
        Archive text = files->open(source, "r", std::string(), 0);
        // Named before parsing, as parse is handed the archive alone.
        document.set_file_name(source);
        return Archive::valid(text) && document.parse(text);
    } catch (const std::exception &error) {
        ERR << "[Application::Localizer] Cannot read strings file " << platform::shown_path(source) << ": "
            << error.what() << std::endl;
        return false;
    }
}

} // namespace

// Starts with an empty table rather than a null pointer, so callers of table() need no check.
Localizer::Localizer() : _table(std::make_shared<Table>()) {}

Localizer::~Localizer() = default;

std::shared_ptr<const Localizer::Table> Localizer::table() const
{
    // Held just long enough to copy the pointer; the copy keeps the table alive after a later
    // publish.
    std::lock_guard<std::mutex> lock(_table_lock);
    return _table;
}

void Localizer::publish(std::shared_ptr<const Table> table)
{
    // The replaced table is freed once the last reader lets go of it.
    std::lock_guard<std::mutex> lock(_table_lock);
    _table = std::move(table);
}

// Fills a copy of the current table and publishes it only after the whole source was read, so a
// failed load leaves no trace.
bool Localizer::load(const std::string &source, idstring group)
{
    const std::shared_ptr<const Table> current = table();
    if (current->loaded_sources.count(source) != 0) // once per source: a second load would add its ids to the groups again
        return true;
    // A new table, published whole: the loading thread may be reading the old one.
    auto next = std::make_shared<Table>(*current);
    // Stays false for a bare name without a usable entry, which sends it on to the file branch.
    bool read = false;
    if (source.find_first_of("./") == std::string::npos) { // a bare name is a database entry, else a file
        const MainDatabase::LookupResult found = MainDatabase::lookup_entry(idstring("strings"), idstring(source));
        if (found.database != nullptr && found.entry.valid()) {
            Node node;
            found.database->read_node(found.entry, node);
            for (const Node &child : node.children()) {
                if (child.name() == string_word())
                    next->add(child.parameter_idstring(idstring("id")), child.parameter_ref(idstring("value")), group);
            }
            // Set even when the entry held no strings: a found entry counts as loaded and no file
            // is tried.
            read = true;
        }
    }
    if (!read) {
        XMLDocument document;
        if (!read_strings_file(document, source))
            return false;  // unreadable: nothing added, the name not kept
        for (XMLNode *child : document.children()) {
            // Other nodes are passed over. A missing id or value becomes an empty one here, which
            // add then drops.
            if (child->type() == XMLNode::ELEMENT && child->name() == string_word())
                next->add(child->parameter_idstring(idstring("id"), idstring()),
                          child->parameter_or(idstring("value"), ""), group);
        }
    }
    // Kept in the same table as the texts, so a flush forgets both together and the source can be
    // read again.
    next->loaded_sources.insert(source);
    publish(std::move(next));
    return true;
}

// Publishes too when the group is unknown: the group is entered empty, so the next request finds
// it without copying the table again.
std::vector<idstring> Localizer::ids(idstring group)
{
    const std::shared_ptr<const Table> current = table();
    const auto found = current->groups.find(group);
    if (found != current->groups.end())
        return found->second;
    auto next = std::make_shared<Table>(*current);
    next->groups[group];
    publish(std::move(next));
    return {};
}

std::string Localizer::lookup(idstring id)
{
    // Must stay in scope to the end: the text is handed to post_process by reference, and the
    // script run there may itself load or flush.
    const std::shared_ptr<const Table> current = table();
    const auto found = current->texts.find(id);
    // An unknown identifier returns here and never reaches a post-processor.
    if (found == current->texts.end()) {
        WRN << "[Application::Localizer] Identifier not found " << id.s() << std::endl;
        return std::string();
    }
    // Each thread's own post-processor: each runs its own script state.
    if (ThreadRegistry::in_thread_or_unregistered(MAIN_THREAD))
        return post_process(_main_post_processor, found->second);
    if (ThreadRegistry::in_thread(LOADING_THREAD))
        return post_process(_loading_post_processor, found->second);
    // Any other thread gets the text as loaded.
    return found->second;
}

bool Localizer::exists(idstring id) const { return table()->texts.count(id) != 0; }

void Localizer::flush() { publish(std::make_shared<Table>()); }

void Localizer::set_post_processor(lua_State *L, int index)
{
    if (ThreadRegistry::in_thread_or_unregistered(MAIN_THREAD))
        _main_post_processor.set(L, index);
    else if (ThreadRegistry::in_thread(LOADING_THREAD))
        _loading_post_processor.set(L, index);
    else
        VKO_ASSERT_AT("localizer", UNKNOWN_THREAD_LINE, false, "Unknown thread used for Localizer:set_post_processor");
}

// Gives the text back unchanged when no function is set, the thread has no script state, or the
// reference cannot be used in that state.
std::string Localizer::post_process(const ScriptRef &processor, const std::string &text)
{
    lua_State *L = LuaInterpreter::state_of_current_thread();
    // The null check comes before can_deref, which is given the state.
    if (processor.empty() || L == nullptr || !processor.can_deref(L))
        return text;
    std::string result;
    // An error in the script function leaves the lambda at lua_call, before result is assigned.
    script::protected_call(L, [&](lua_State *state) {
        processor.push(state);
        lua_pushlstring(state, text.data(), text.size());
        lua_call(state, 1, 1);
        size_t length = 0;
        // Lua turns a number into text here, but nil, a boolean or a table gives null and so an
        // empty result. The answer is copied while it is still on the stack, since Lua owns its
        // memory.
        const char *answer = lua_tolstring(state, -1, &length);
        result = answer != nullptr ? std::string(answer, length) : std::string();
    });
    return result;
}

namespace {

// ids(group) -> {id, ...}
int script_ids(lua_State *L, Localizer &localizer)
{
    // Index 1 is the Localizer itself, so the first argument is at 2.
    const std::vector<idstring> ids = localizer.ids(script::Arg<idstring>::read(L, 2));
    lua_createtable(L, static_cast<int>(ids.size()), 0);
    for (size_t i = 0; i < ids.size(); ++i) {
        lua_pushstring(L, ids[i].c_str());
        // Lua arrays start at 1, so ids[0] goes to slot 1. The call pops the string and leaves the
        // table on top as the result.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

// load(source[, group]) -> boolean
int script_load(lua_State *L, Localizer &localizer)
{
    // The object counts too: load('s.xml') has two values on the stack and gets the empty group,
    // which add files nowhere.
    const idstring group = lua_gettop(L) >= 3 ? script::Arg<idstring>::read(L, 3) : idstring();
    lua_pushboolean(L, localizer.load(script::Arg<std::string>::read(L, 2), group));
    return 1;
}

int script_set_post_processor(lua_State *L, Localizer &localizer)
{
    localizer.set_post_processor(L, 2);
    return 0;
}

} // namespace

// Functions that work on the Lua stack themselves, for an optional argument, a table result or a
// function argument, are bound with custom; the rest are bound straight to their members.
void ScriptBinding<Localizer>::methods(ScriptMethods<Localizer> &m)
{
    m.custom<&script_load>("load");                                // load(source[, group]) -> boolean
    m.custom<&script_ids>("ids");                                  // ids(group) -> {id, ...}
    m.method<&Localizer::lookup>("lookup");                        // lookup(id) -> text
    m.method<&Localizer::exists>("exists");                        // exists(id) -> boolean
    m.method<&Localizer::flush>("flush");                          // flush()
    m.custom<&script_set_post_processor>("set_post_processor");  // set_post_processor(function)
}

} // namespace vko
