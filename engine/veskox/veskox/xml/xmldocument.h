#pragma once

// One XML file of the data tree loaded into a tree of nodes; the document
// is itself the root. It reads the compiled ".xmb" form when that is
// current, otherwise the text (with its macros and includes), and writes
// the compiled form after a text parse when the run compiles on load.
//
// Errors propagate with the type they were raised with while the
// process-wide throw switch is set (the default); with it cleared a failed
// load leaves an empty document, one line on ERR and a false result.

#include "veskox/xml/xmlelementparser.h"
#include "veskox/xml/xmlnode.h"
#include "veskox/xml/xmlreader.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace vko {

class Archive;
class XMLMacroTable;

class XMLDocument : public XMLNode {
public:
    // The format version of the compiled form this build reads and writes.
    static constexpr int BINARY_VERSION = 1;
    // Includes within includes deeper than this are refused. With the
    // element limit of each file it bounds the depth of any tree.
    static constexpr int MAX_INCLUDE_DEPTH = 15;
    static constexpr int MAX_TREE_DEPTH = XML_MAX_ELEMENT_DEPTH * (MAX_INCLUDE_DEPTH + 1);
    // Files that include the same file many times, nested, would load it
    // exponentially often: one load with its includes carries out at most
    // this many.
    static constexpr int MAX_INCLUDES_PER_LOAD = 2048;

    XMLDocument();
    ~XMLDocument();
    XMLDocument(const XMLDocument &) = delete;
    XMLDocument &operator=(const XMLDocument &) = delete;

    // Process-wide switches; set at start-up or around a load by the thread
    // that loads.
    static void set_throw_errors(bool throw_errors);
    static bool throw_errors();
    // Whether a compiled file is rebuilt when a file it includes is newer.
    static void set_dependency_check(bool check);
    static bool dependency_check();
    // Whether a text parse writes the compiled form.
    static void set_compile_on_load(bool compile);
    static bool compile_on_load();

    void set_file_name(const std::string &path);
    // Splits the native form of the path into directory (with its final
    // "\") and base name.
    void set_directory(const std::string &path);
    // Uses the table without owning it; an owned table is deleted.
    void set_macro_table(XMLMacroTable *table);
    void add_dependency(const std::string &path);
    void merge_dependencies(const std::set<std::string> &paths);

    const std::string &file_name() const { return _file_name; }
    const std::string &directory() const { return _directory; }
    const std::string &base_name() const { return _base_name; }
    const std::set<std::string> &dependencies() const { return _dependencies; }
    XMLEntityTable &entities() { return _entities; }
    XMLMacroTable *macros() const { return _macros; }
    void set_skip_compiled(bool skip) { _skip_compiled = skip; }
    bool skip_compiled() const { return _skip_compiled; }

    // The document from XML text. False for an empty archive, and after a
    // parse that met unknown entities (the tree stays).
    bool parse(Archive &archive);
    // From the compiled file when it is current, else from the text file.
    // Callers pass platform 0.
    bool parse_from_file(const std::string &path, int platform);

    void write_binary(Archive &archive) const;
    // The version byte of a compiled file; 0 when it is shorter than its
    // header, -1 when it is no compiled XML. Rewinds the archive to 0.
    static int read_binary_version(Archive &archive);
    bool read_binary(Archive &archive);

    // Carries out one include element into its parent (the include handler
    // of every text parse a document makes).
    static void replace_xinclude(XMLNode &parent, XMLNode &include, XMLParseContext &context);

private:
    // Runs a load step with the document's error policy.
    bool guarded(const std::function<bool()> &load);
    void empty_tree();
    void write_compiled(const std::string &compiled_path) const;

    XMLEntityTable _entities;
    XMLMacroTable *_macros;
    bool _owns_macros = true;
    std::string _directory;
    std::string _base_name;
    std::string _file_name;
    bool _skip_compiled = false;
    std::set<std::string> _dependencies;
    // The document whose include is loading this one, for the cycle check.
    XMLDocument *_includer = nullptr;
    int _include_depth = 0;
    // Of the outermost document: includes carried out during its load.
    int _includes_loaded = 0;
};

// The path of an included file, relative to the including document.
std::string resolve_include_path(const XMLDocument &document, const std::string &href);
// Nodes selected by an absolute path of the XPointer subset ("/r/a/*").
void gather_from_root(XMLNode &root, const std::string &path, std::vector<XMLNode *> &out);
// Nodes below the node selected by a relative path ("a/*/b").
void gather_xpath_nodes(XMLNode &node, const std::string &path, std::vector<XMLNode *> &out);

} // namespace vko
