/*
 * Loads a document from its compiled file or its text and decides which of the two counts.
 * parse_from_file names the document, tries the compiled file, and falls back to parse when that
 * file is missing, older than its source, of another version or stale through a dependency. parse
 * runs inside guarded, which turns runtime errors into a false result when the process-wide throw
 * switch is off. The macro table is either owned or borrowed, and _owns_macros decides who deletes
 * it.
 */
#include "veskox/xml/xmldocument.h"

#include "platform/files.h"
#include "veskox/files/inplace.h"
#include "veskox/files/archive.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/files/compiledpath.h"
#include "veskox/xml/xmlelementparser.h"
#include "veskox/xml/xmlmacro.h"

#include <stdexcept>

namespace vko {

namespace {

bool throw_switch = true;
bool dependency_check_switch = true;
bool compile_on_load_switch = false;

VirtualFileSystem &file_system()
{
    VirtualFileSystem *files = VirtualFileSystem::instance();
    VKO_ASSERT(files, "[VirtualFileSystem] none exists");
    return *files;
}

} // namespace

XMLDocument::XMLDocument() : _macros(new XMLMacroTable()) {}

XMLDocument::~XMLDocument()
{
    if (_owns_macros) {
        _macros->clear();
        delete _macros;
    }
}

void XMLDocument::set_throw_errors(bool throw_errors) { throw_switch = throw_errors; }
bool XMLDocument::throw_errors() { return throw_switch; }
void XMLDocument::set_dependency_check(bool check) { dependency_check_switch = check; }
bool XMLDocument::dependency_check() { return dependency_check_switch; }
void XMLDocument::set_compile_on_load(bool compile) { compile_on_load_switch = compile; }
bool XMLDocument::compile_on_load() { return compile_on_load_switch; }

void XMLDocument::set_file_name(const std::string &path)
{
    _file_name = path;
    set_directory(path);
}

void XMLDocument::set_directory(const std::string &path)
{
    const std::string native = to_native_path(path);
    const size_t slash = native.rfind('\\');
    if (slash == std::string::npos) {
        _directory.clear();
        _base_name = path;
        return;
    }
    _directory = native.substr(0, slash + 1);
    _base_name = native.substr(slash + 1);
}

void XMLDocument::set_macro_table(XMLMacroTable *table)
{
    // Handing the document its own table must change nothing: going on would delete an owned table
    // and then keep the dangling pointer.
    if (table == _macros)
        return;
    if (_owns_macros) {
        _macros->clear();
        delete _macros;
    }
    _macros = table;
    _owns_macros = false;
}

void XMLDocument::add_dependency(const std::string &path) { _dependencies.insert(to_native_path(path)); }

void XMLDocument::merge_dependencies(const std::set<std::string> &paths)
{
    for (const std::string &path : paths)
        add_dependency(path);
}

// Resets the node part only. Names, macros and dependencies are members of the document and stay,
// so a caller that starts over clears _dependencies itself.
void XMLDocument::empty_tree() { assign(XMLNode()); }

bool XMLDocument::guarded(const std::function<bool()> &load)
{
    // Only std::runtime_error and its subclasses follow the switch; others, such as
    // std::bad_alloc, pass through either way. The bare throw keeps the error's original type.
    try {
        return load();
    } catch (const std::runtime_error &error) {
        if (throw_switch)
            throw;
        empty_tree();
        ERR << "[XMLDocument]" << error.what() << std::endl;
        return false;
    }
}

bool XMLDocument::parse(Archive &archive)
{
    if (archive.size() == 0) {
        // Said, since data files are never empty on purpose.
        ERR << "[XMLDocument] " << archive.shown_name() << " is empty" << std::endl;
        return false;
    }
    // Only the outermost document starts the count afresh. Resetting it for an included one would
    // undo the limit on includes per load.
    if (!_includer)
        _includes_loaded = 0;
    return guarded([&] {
        const int encoding = XMLReader::detect_encoding(archive);
        XMLReader reader(archive, encoding);
        bool unknown_entity = false;
        XMLParseContext context(reader, _file_name, _entities, &unknown_entity, _macros, this);
        context.include = &XMLDocument::replace_xinclude;
        parse_root_element(*this, context);
        // The parser reports unknown entities through the flag and not by an error, so this false
        // result comes back even when errors are thrown.
        if (unknown_entity) {
            ERR << "[XMLDocument] " << archive.shown_name() << " had unknown variables" << std::endl;
            return false;
        }
        return true;
    });
}

bool XMLDocument::parse_from_file(const std::string &path, int platform)
{
    set_file_name(path);
    VirtualFileSystem &files = file_system();
    // The platform matters only when the source exists; for a compiled file without its source the
    // name is built from the path as given, with platform 0.
    const std::string compiled =
        files.exists(path) ? inplace::xmb_name(files.full_path(path), platform) : inplace::xmb_name(path, 0);

    if (!_skip_compiled && files.exists(compiled)) {
        // A bundled build trusts the compiled file whatever the file times say, which skips both
        // the source check and the dependency check.
        const bool timestamps = !bundled_build();
        if (!(timestamps && source_is_newer(files, path, compiled))) {
            Archive archive = files.open(compiled, "r", std::string(), 0);
            if (Archive::valid(archive) && read_binary_version(archive) == BINARY_VERSION) {
                // A current version that fails to read ends the load here; the text is not tried.
                if (!read_binary(archive))
                    return false;
                bool stale = false;
                if (dependency_check_switch && timestamps) {
                    const uint64_t compiled_time = files.last_modified(compiled);
                    // Runs after read_binary, on the dependencies as they stand then. A dependency
                    // that is missing, or exactly as old as the compiled file, does not make it
                    // stale.
                    for (const std::string &dependency : _dependencies) {
                        if (files.exists(dependency) && files.last_modified(dependency) > compiled_time) {
                            stale = true;
                            break;
                        }
                    }
                }
                if (!stale)
                    return true;
                if (!files.exists(path))
                    ERR << "[xml] xmb file " << platform::shown_path(compiled)
                        << " depends on newer xml files but there is no xml file to compile" << std::endl;
                // The text parse must start clean, or nodes and dependencies of the stale form
                // would mix with the new ones.
                empty_tree();
                _dependencies.clear();
            }
        }
    }

    Archive text = files.open(path, "r", std::string(), 0);
    if (!Archive::valid(text)) {
        WRN << "[XMLDocument:parse_from_file]" << platform::shown_path(path) << " not found." << std::endl;
        return false;
    }
    const bool parsed = parse(text);
    // A parse that returned false is never compiled, so a tree with unknown entities cannot be
    // picked up as current by the next load.
    if (parsed && compile_on_load_switch) {
        INF << "[XMLDocument] Compiling xml file " << platform::shown_path(path) << " -> "
            << platform::shown_path(compiled) << std::endl;
        write_compiled(compiled);
    }
    return parsed;
}

void XMLDocument::write_compiled(const std::string &compiled_path) const
{
    write_compiled_file(file_system(), compiled_path, "[XMLDocument]", [this](Archive &out) { write_binary(out); });
}

} // namespace vko
