// Include elements of the XML dialect: another file's elements, selected by
// a small subset of XPointer, copied in place of the include element. The
// file becomes a dependency of the including document, so that its
// compiled form is rebuilt when the file changes.

#include "platform/files.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/path.h"
#include "veskox/xml/xmldocument.h"
#include "veskox/xml/xmlmacro.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace vko {

namespace {

// Carriage returns are kept: only spaces, tabs and line feeds go. The include code uses this on
// the part after "#", so an XPointer may be spread over blanks and still match element names
// exactly.
std::string without_blanks(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n')
            out += c;
    }
    return out;
}

// Case is folded for ASCII letters only; bytes from 0x80 up must match exactly. The casts to
// unsigned char matter because std::tolower is undefined for negative values.
bool same_file(const std::string &a, const std::string &b)
{
    // Look-ups ignore case where the exact name is missing, so two spellings
    // may well be one file.
    const std::string x = to_native_path(a), y = to_native_path(b);
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i) {
        const unsigned char p = static_cast<unsigned char>(x[i]), q = static_cast<unsigned char>(y[i]);
        if (p != q && !(p < 0x80 && q < 0x80 && std::tolower(p) == std::tolower(q)))
            return false;
    }
    return true;
}

} // namespace

// Resolves href against the directory of the document and returns the path with any "#..." part
// still attached. An href starting with a slash of either kind drops that directory. Otherwise
// each leading ".." takes one level off it: from "a\b\", "../c.xml" leaves base "a\" and rest
// "c.xml".
std::string resolve_include_path(const XMLDocument &document, const std::string &href)
{
    std::string base = document.directory();
    std::string rest = href;
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) {
        base.clear();
    } else {
        while (rest.compare(0, 2, "..") == 0) {
            rest.erase(0, 3);
            // Cut after the separator before the final one.
            if (base.size() >= 2) {
                // The search starts at size - 2 to step over the final separator. In "a\b\" (size
                // 4) it begins at index 2 and finds index 1.
                const size_t previous = base.rfind('\\', base.size() - 2);
                if (previous != std::string::npos)
                    base.erase(previous + 1);
            }
        }
    }
    const std::string joined = base + rest;
    const size_t hash = joined.find('#');
    if (hash == std::string::npos)
        return to_native_path(joined);
    // Only the file part is converted. The slashes behind "#" are XPointer steps, which the gather
    // functions split at "/", so they must stay as written.
    return to_native_path(joined.substr(0, hash)) + joined.substr(hash);
}

// Handles the first step of an absolute path, which has to name the root itself; "*" is not
// accepted here. For "/r/b" the step is "r" and "b" is left for the children; for "/r" nothing is
// left and the root itself is selected. A relative or empty path selects nothing.
void gather_from_root(XMLNode &root, const std::string &path, std::vector<XMLNode *> &out)
{
    if (path.empty() || path[0] != '/')
        return;
    const size_t slash = path.find('/', 1);
    const std::string step = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (step != root.name().c_str())
        return;
    gather_xpath_nodes(root, slash == std::string::npos ? std::string() : path.substr(slash + 1), out);
}

// Takes one step off the path per level and recurses into each matching child, so results come in
// document order. An empty path means the steps are used up and the node is selected. One trailing
// slash vanishes in the split ("b/" leaves an empty rest); the warning is reached by forms such as
// "b//".
void gather_xpath_nodes(XMLNode &node, const std::string &path, std::vector<XMLNode *> &out)
{
    if (path == "/")
        WRN << "[XML:gather_xpath_nodes]" << "Found ending \"/\".. it was ignored" << std::endl;
    if (path.empty() || path == "/") {
        out.push_back(&node);
        return;
    }
    const size_t slash = path.find('/');
    const std::string step = path.substr(0, slash);
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    // Macro definitions are visited along with elements, so "*" selects both and replace_xinclude
    // can pass the macros on.
    for (XMLNode *child : node.children(XMLNode::ELEMENTS_AND_MACROS)) {
        if (step == "*" || step == child->name().c_str())
            gather_xpath_nodes(*child, rest, out);
    }
}

// Loads the file into a temporary document, selects nodes from it and appends copies to the end of
// parent. The include element itself is left untouched here.
void XMLDocument::replace_xinclude(XMLNode &parent, XMLNode &include, XMLParseContext &context)
{
    const XMLWords &words = XMLWords::get();
    XMLDocument *including = context.document;
    if (!including)
        return;
    std::string path = resolve_include_path(*including, include.parameter_or(words.href, std::string()));

    if (include.has_parameter(words.parse) && include.parameter_or(words.parse, std::string()) == "text") {
        WRN << "[XMLDocument:replace_xinclude] Text include not supported " << " from: " << context.file_name
            << " line: " << include.line() << std::endl;
        return;
    }

    // Entities and macro table are handed over before parse_from_file, so that they are in place
    // while the included text is read.
    XMLDocument included;
    included._entities = context.entities;
    if (context.macros)
        included.set_macro_table(context.macros);

    std::string fragment;
    const size_t hash = path.find('#');
    if (hash != std::string::npos) {
        // From here path must be the bare file name, since the cycle check, the load and the
        // dependency list all use it.
        fragment = without_blanks(path.substr(hash + 1));
        path.erase(hash);
    }

    // A file that includes itself, directly or through others, would be
    // read again and again: the chain is reported instead.
    std::string chain;
    // The walk goes from the innermost document outwards and puts each name in front, so the
    // message reads from the outermost file down. If a includes b and b includes a, it shows "a ->
    // b -> a".
    for (const XMLDocument *d = including; d; d = d->_includer)
        chain = platform::shown_path(to_native_path(d->_file_name)) + (chain.empty() ? "" : " -> ") + chain;
    for (const XMLDocument *d = including; d; d = d->_includer) {
        if (same_file(d->_file_name, path))
            context.reader.raise("Include cycle " + chain + " -> " + platform::shown_path(path));
    }
    if (including->_include_depth >= MAX_INCLUDE_DEPTH)
        context.reader.raise("Includes nested too deeply " + chain + " -> " + platform::shown_path(path));
    // The count lives on the outermost document so that all branches share it. The depth limit
    // alone would not bound the work: ten includes per file over three levels already make 10 +
    // 100 + 1000 loads. It is raised before the load, so failed loads count too.
    XMLDocument *outermost = including;
    while (outermost->_includer)
        outermost = outermost->_includer;
    if (++outermost->_includes_loaded > MAX_INCLUDES_PER_LOAD)
        context.reader.raise("Too many includes in " + platform::shown_path(outermost->_file_name));
    // Both fields must be set before parsing, because nested includes walk _includer and read
    // _include_depth while this file is being read.
    included._includer = including;
    included._include_depth = including->_include_depth + 1;

    if (!included.parse_from_file(path, 0)) {
        // A file that could not be loaded is still recorded, so that its later appearance or
        // repair counts as a change.
        including->add_dependency(path);
        return;
    }
    including->merge_dependencies(included._dependencies);
    including->add_dependency(path);

    if (fragment.empty())
        fragment = "xpointer(/" + included.name().s() + "/*)";
    if (fragment.compare(0, 8, "xpointer") == 0)
        fragment = fragment.size() >= 10 ? fragment.substr(9, fragment.size() - 10) : std::string();
    // These pointers lead into included, which dies with this function, so whatever is kept has to
    // be copied below.
    std::vector<XMLNode *> selected;
    gather_from_root(included, fragment, selected);
    for (XMLNode *node : selected) {
        // A macro goes into the table of the including context instead of the tree, where later
        // text can use it; without a table it is dropped.
        if (node->type() == XMLNode::MACRO) {
            if (context.macros)
                context.macros->add(std::make_unique<XMLMacro>(node->macro()));
        } else {
            parent.append_copy(*node);
        }
    }
    if (selected.empty())
        WRN << "[XML] Empty " << include.name().s() << " " << platform::shown_path(context.file_name) << " : " << platform::shown_path(path)
            << std::endl;
}

} // namespace vko
