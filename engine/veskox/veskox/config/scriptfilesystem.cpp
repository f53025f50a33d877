#include "veskox/config/scriptfilesystem.h"

#include "platform/files.h"
#include "veskox/config/node.h"
#include "veskox/files/inplace.h"
#include "veskox/collections/symboltable.h"
#include "veskox/files/compiledpath.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/md5.h"
#include "veskox/utility/path.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/xml/xmldocument.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace vko {

namespace {

FileSystem &files()
{
    VirtualFileSystem *vfs = VirtualFileSystem::instance();
    VKO_ASSERT(vfs, "[File] no virtual file system exists");
    return *vfs;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A path whose layer holds it as a symbolic link; anything else (no such
// file, not on disk) is not one.
bool is_symbolic_link(const std::string &path)
{
    try {
        return files().exists(path) && platform::is_symbolic_link(files().system_path(path));
    } catch (const DiskError &) {
        return false;
    }
}

// Writes at most 4 GB at a time, as archives take them.
void write_all(Archive &archive, const char *data, size_t size)
{
    constexpr size_t PIECE = 1u << 30;
    for (size_t done = 0; done < size; done += std::min(PIECE, size - done))
        archive.checked_write(data + done, static_cast<uint32_t>(std::min(PIECE, size - done)));
}

} // namespace

std::string ScriptFileSystem::checked_path(const std::string &path)
{
    std::vector<std::string> parts;
    bool dotted = false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        const std::string part = path.substr(start, end - start);
        if (part == ".") {
            dotted = true;
        } else if (part == "..") {
            dotted = true;
            if (parts.empty())
                throw DiskError("[File] Path leaves the data roots - " + path);
            parts.pop_back();
        } else if (!part.empty()) {
            parts.push_back(part);
        }
        start = end + 1;
    }
    if (!dotted)
        return path;
    std::string result = !path.empty() && is_separator(path.front()) ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i)
        result += (i > 0 ? "/" : "") + parts[i];
    return result;
}

bool ScriptFileSystem::exists(const std::string &path)
{
    try {
        return files().exists(checked_path(path));
    } catch (const DiskError &) {
        return false;
    }
}

bool ScriptFileSystem::config_exists(const std::string &name)
{
    std::string file = name;
    if (file.find('.') == std::string::npos)
        file += ".xml";
    if (exists(file))
        return true;
    // Only a name that is not there meets the compiled-name rule.
    return exists(inplace::xmb_name(file, PLATFORM_WIN32));
}

bool ScriptFileSystem::is_dir(const std::string &path)
{
    try {
        return files().is_dir(checked_path(path));
    } catch (const DiskError &) {
        return false;
    }
}

std::string ScriptFileSystem::system_path(const std::string &path)
{
    try {
        return files().system_path(checked_path(path));
    } catch (const DiskError &error) {
        ERR << error.what() << "\n";
        return std::string();
    }
}

std::string ScriptFileSystem::full_path(const std::string &path) { return files().full_path(checked_path(path)); }

std::vector<std::string> ScriptFileSystem::list(const std::string &path, bool directories)
{
    std::vector<std::string> names;
    files().list(names, checked_path(path), directories);
    return names;
}

bool ScriptFileSystem::make_dir(const std::string &path)
{
    try {
        return files().make_dir(checked_path(path));
    } catch (const DiskError &error) {
        ERR << error.what() << "\n";
        return false;
    }
}

bool ScriptFileSystem::names_root(const std::string &path)
{
    const std::string checked = checked_path(path);
    return std::all_of(checked.begin(), checked.end(), is_separator);
}

bool ScriptFileSystem::delete_file(const std::string &script_path)
{
    const std::string path = checked_path(script_path);
    // A link is deleted as a file, through the writable layers: one in a
    // read layer stays, and what a link points to is never walked.
    if (!is_dir(path) || is_symbolic_link(path))
        return files().delete_file(path);
    std::vector<std::string> names;
    files().list(names, path, true);
    files().list(names, path, false);
    for (const std::string &name : names)
        delete_file(path + "/" + name);
    return files().delete_file(path);
}

bool ScriptFileSystem::copy_file(const std::string &source_path, const std::string &destination_path)
{
    const std::string source_name = to_native_path(checked_path(source_path), false, true);
    std::string destination_name = to_native_path(checked_path(destination_path), false, true);
    if (!exists(source_name))
        return false;
    Archive source = files().open(source_name, "r", std::string(), 0);
    if (!Archive::valid(source))
        return false;
    if (exists(destination_name) && is_dir(destination_name))
        destination_name = path_join(destination_name, path_filename(source_name));
    Archive destination = files().open(destination_name, "w", std::string(), 0);
    if (!Archive::valid(destination))
        return false;
    source.copy_rest_to(destination);
    // What the store still holds is written here, where a failure is raised.
    destination.close();
    return true;
}

bool ScriptFileSystem::can_write_to(const std::string &script_path)
{
    try {
        std::string path = checked_path(script_path);
        bool existed = exists(path);
        if (existed && is_dir(path)) {
            path += "/__quellan_test_file.txt";
            existed = false;
        }
        // Writing makes the directories a file needs; the test takes away
        // the first of them it made, with the file.
        std::string made = path;
        for (size_t i = 1; i < path.size(); ++i) {
            if (is_separator(path[i]) && !exists(path.substr(0, i))) {
                made = path.substr(0, i);
                break;
            }
        }
        // A path no writable member holds is no place to write either.
        const bool opened = Archive::valid(files().open(path, "a", std::string(), 0));
        if (!existed)
            delete_file(made);
        return opened;
    } catch (const DiskError &) {
        return false;
    }
}

std::string ScriptFileSystem::checksum(const std::string &script_path)
{
    if (!exists(script_path))
        return "does not exist";
    const std::string path = checked_path(script_path);
    if (is_dir(path))
        return "is a directory";
    Archive archive = files().open(path, "r", std::string(), 0);
    if (!Archive::valid(archive))
        return "could not open";
    MD5 digest;
    char buffer[512];
    while (archive.position() < archive.size()) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(sizeof(buffer), archive.size() - archive.position()));
        archive.checked_read(buffer, count);
        digest.update(buffer, count);
    }
    digest.finish();
    return digest.hex_digest();
}

ScriptFile::ScriptFile(const std::string &path, const std::string &mode)
{
    _archive = files().open(ScriptFileSystem::checked_path(path), mode, std::string(), 0);
    if (!Archive::valid(_archive))
        throw DiskError("File open error - " + path + ", flags: " + mode);
}

ScriptFile::ScriptFile(FileSystem &files, const std::string &path, const std::string &mode)
{
    _archive = files.open(path, mode, std::string(), 0);
    if (!Archive::valid(_archive))
        throw DiskError("File open error - " + path + ", flags: " + mode);
}

void ScriptFile::puts(const std::string &text) { _archive.write_line(text); }

std::string ScriptFile::gets()
{
    std::string line;
    _archive.read_line(line);
    return line;
}

bool ScriptFile::at_end() { return _archive.position() >= _archive.size(); }

std::string ScriptFile::read()
{
    const uint64_t size = _archive.size();
    const uint64_t position = _archive.position();
    std::string text;
    if (position >= size)
        return text;
    const uint64_t remaining = size - position;
    if (remaining > std::numeric_limits<uint32_t>::max())
        throw DiskError("[File] File too large for one script string - " + _archive.name());
    text.resize(remaining);
    _archive.checked_read(text.data(), static_cast<uint32_t>(remaining));
    return text;
}

void ScriptFile::write(const std::string &text) { write_all(_archive, text.data(), text.size()); }

// The script side.
namespace {

std::string path_arg(lua_State *L, int index) { return script::Arg<std::string>::read(L, index); }

void push_names(lua_State *L, const std::vector<std::string> &names)
{
    luaL_checkstack(L, 2, "name table");
    lua_newtable(L);
    int key = 0;
    for (const std::string &name : names) {
        lua_pushlstring(L, name.data(), name.size());
        lua_rawseti(L, -2, ++key);
    }
}

int script_open(lua_State *L, ScriptFileSystem &)
{
    const std::string path = path_arg(L, 2);
    const std::string mode = path_arg(L, 3);
    std::unique_ptr<ScriptReferenceBase> file;
    try {
        file = std::make_unique<ScriptFile>(path, mode);
    } catch (const DiskError &error) {
        ERR << error.what() << "\n";
        file = std::make_unique<NullScriptFile>();
    }
    // From here the handle owns it.
    file->push(L);
    file.release();
    return 1;
}

int script_delete_file(lua_State *L, ScriptFileSystem &file_system)
{
    const std::string path = path_arg(L, 2);
    // The walk would take the tree of every writable layer with it.
    if (ScriptFileSystem::names_root(path))
        return luaL_error(L, "[File] Cannot delete the data root - \"%s\"", path.c_str());
    lua_pushboolean(L, file_system.delete_file(path));
    return 1;
}

int script_close_file(lua_State *L, ScriptFileSystem &)
{
    if (ScriptFile::is_script_reference(L, 2)) {
        if (auto *file = dynamic_cast<ScriptFile *>(script::resolve_handle(L, 2, ScriptFile::TYPE_ID)))
            delete file;
    }
    return 0;
}

int script_list(lua_State *L, ScriptFileSystem &file_system)
{
    push_names(L, file_system.list(path_arg(L, 2), lua_toboolean(L, 3) != 0));
    return 1;
}

int script_list_config_files(lua_State *L, ScriptFileSystem &)
{
    std::vector<std::string> names;
    list_config_files(names, ScriptFileSystem::checked_path(path_arg(L, 2)));
    push_names(L, names);
    return 1;
}

int push_parsed(lua_State *L, bool force)
{
    const std::string path = ScriptFileSystem::checked_path(path_arg(L, 2));
    auto document = std::make_unique<XMLDocument>();
    document->set_skip_compiled(force);
    document->parse_from_file(path, PLATFORM_WIN32);
    // The document goes when its last script reference does.
    document->set_document(document.get());
    document->push(L);
    document.release();
    return 1;
}

int script_parse_xml(lua_State *L, ScriptFileSystem &)
{
    // Interned as readers of the data do; the name is not kept.
    const idstring name(path_arg(L, 2));
    (void)name;
    return push_parsed(L, false);
}

int script_force_parse_xml(lua_State *L, ScriptFileSystem &) { return push_parsed(L, true); }

int script_new_parse_xml(lua_State *L, ScriptFileSystem &)
{
    const std::string path = ScriptFileSystem::checked_path(path_arg(L, 2));
    const idstring name(path);
    (void)name;
    // The script owns the node: it goes with its last handle.
    auto node = std::make_unique<Node>(idstring(), true);
    Node::parse_file(*node, path);
    node->push(L);
    node.release();
    return 1;
}

int script_close(lua_State *, ScriptFile &file)
{
    // The writes the file still holds back fail in the script's call, with
    // the file gone all the same.
    const std::unique_ptr<ScriptFile> closing(&file);
    file.archive().close();
    return 0;
}

int script_print(lua_State *L, ScriptFile &file)
{
    const int top = lua_gettop(L);
    for (int i = 2; i <= top; ++i) {
        const int type = lua_type(L, i);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            continue;
        // A copy: converting a number in place would change the caller's value.
        lua_pushvalue(L, i);
        size_t length = 0;
        const char *text = lua_tolstring(L, -1, &length);
        write_all(file.archive(), text, length);
        lua_pop(L, 1);
    }
    return 0;
}

int script_printf(lua_State *L, ScriptFile &file)
{
    const int top = lua_gettop(L);
    luaL_checkstack(L, top + 2, "printf");
    lua_getglobal(L, "string");
    if (!lua_istable(L, -1))
        return luaL_error(L, "ScriptFile:printf: no string library");
    lua_getfield(L, -1, "format");
    lua_remove(L, -2);
    for (int i = 2; i <= top; ++i)
        lua_pushvalue(L, i);
    lua_call(L, top - 1, 1);
    size_t length = 0;
    const char *text = lua_tolstring(L, -1, &length);
    if (text != nullptr)
        write_all(file.archive(), text, length);
    lua_pop(L, 1);
    return 0;
}

int answer_nothing(lua_State *) { return 0; }
int answer_empty(lua_State *L)
{
    lua_pushliteral(L, "");
    return 1;
}
int answer_true(lua_State *L)
{
    lua_pushboolean(L, 1);
    return 1;
}
int answer_false(lua_State *L)
{
    lua_pushboolean(L, 0);
    return 1;
}

} // namespace

void ScriptBinding<ScriptFileSystem>::methods(ScriptMethods<ScriptFileSystem> &m)
{
    // open(path, mode) -> ScriptFile, a NullScriptFile (with an ERR line) when it cannot be opened
    m.custom<&script_open>("open");
    // close(ScriptFile)
    m.custom<&script_close_file>("close");
    // exists(path) -> boolean
    m.method<&ScriptFileSystem::exists>("exists");
    // config_exists(name) -> boolean
    m.method<&ScriptFileSystem::config_exists>("config_exists");
    // is_dir(path) -> boolean
    m.method<&ScriptFileSystem::is_dir>("is_dir");
    // system_path(path) -> string
    m.method<&ScriptFileSystem::system_path>("system_path");
    // full_path(path) -> string
    m.method<&ScriptFileSystem::full_path>("full_path");
    // list(path, directories) -> {name, ...}
    m.custom<&script_list>("list");
    // list_config_files(path) -> {name, ...}
    m.custom<&script_list_config_files>("list_config_files");
    // parse_xml(path) -> XMLNode of the document, from its compiled form when that is current
    m.custom<&script_parse_xml>("parse_xml");
    // force_parse_xml(path) -> XMLNode of the document, always from the text
    m.custom<&script_force_parse_xml>("force_parse_xml");
    // new_parse_xml(path) -> Node
    m.custom<&script_new_parse_xml>("new_parse_xml");
    // make_dir(path) -> boolean
    m.method<&ScriptFileSystem::make_dir>("make_dir");
    // delete_file(path) -> boolean; the data root ("", ".", "/") is a script error
    m.custom<&script_delete_file>("delete_file");
    // copy_file(source, destination) -> boolean
    m.method<&ScriptFileSystem::copy_file>("copy_file");
    // can_write_to(path) -> boolean
    m.method<&ScriptFileSystem::can_write_to>("can_write_to");
    // checksum(path) -> string
    m.method<&ScriptFileSystem::checksum>("checksum");
}

void ScriptBinding<ScriptFile>::methods(ScriptMethods<ScriptFile> &m)
{
    // close()
    m.custom<&script_close>("close");
    // puts(text)
    m.method<&ScriptFile::puts>("puts");
    // gets() -> string, the next line
    m.method<&ScriptFile::gets>("gets");
    // at_end() -> boolean
    m.method<&ScriptFile::at_end>("at_end");
    // read() -> string, the rest of the file
    m.method<&ScriptFile::read>("read");
    // write(text)
    m.method<&ScriptFile::write>("write");
    // print(...): writes the strings and numbers among the values, skips the rest
    m.custom<&script_print>("print");
    // printf(format, ...): as string.format
    m.custom<&script_printf>("printf");
    // is_open() -> true
    m.set("is_open", &answer_true);
}

// Takes every call and does nothing, whatever its handle.
void ScriptBinding<NullScriptFile>::methods(ScriptMethods<NullScriptFile> &m)
{
    // close(), puts(text), write(text), print(...), printf(format, ...): do nothing
    for (const char *name : {"close", "puts", "write", "print", "printf"})
        m.set(name, &answer_nothing);
    // gets() -> ""
    m.set("gets", &answer_empty);
    // read() -> ""
    m.set("read", &answer_empty);
    // at_end() -> true
    m.set("at_end", &answer_true);
    // is_open() -> false
    m.set("is_open", &answer_false);
}

} // namespace vko
