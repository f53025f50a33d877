#pragma once

// Text macros of the XML dialect: an xdefine element defines one, "@name"
// in text, quoted attribute values and later macro bodies uses it.
// Definitions live until the end of the element that holds them.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vko {

struct XMLParseContext;

// One definition; a plain record that includes and the binary form copy.
struct XMLMacro {
    std::string name;                    // "@" + name, as searched for in text
    std::vector<std::string> parameters; // "$" + name, in declaration order
    std::vector<int> order;              // indices of parameters, names in descending byte order
    std::string body;                    // macros visible at definition time already expanded
    bool is_expression = false;          // each use is replaced by the body's value

    // Fills name, parameters, order and body from an xdefine's name text
    // ("f" or "f(a, b)") and its body.
    void define(const std::string &definition, const std::string &body_text, XMLParseContext &context);

    // Replaces the first use of this macro in the text; false when there is
    // none, or when it is the start of a longer name.
    bool apply(std::string &text, XMLParseContext &context) const;
};

class XMLMacroTable {
public:
    // Guards against definitions that refer to themselves, directly or
    // through others: one expansion may apply macros this many times, over
    // texts of this many bytes in all, and produce a text of at most
    // MAX_TEXT_BYTES, before it is refused.
    static constexpr size_t MAX_APPLICATIONS = 100000;
    static constexpr size_t MAX_WORK_BYTES = size_t(256) << 20;
    static constexpr size_t MAX_TEXT_BYTES = size_t(16) << 20;

    XMLMacroTable() = default;
    XMLMacroTable(const XMLMacroTable &) = delete;
    XMLMacroTable &operator=(const XMLMacroTable &) = delete;
    ~XMLMacroTable();

    void add(std::unique_ptr<XMLMacro> definition);
    void open_scope();
    // Deletes every definition made since the matching open_scope.
    void close_scope();
    // Deletes every definition from the index on: the end of a scope whose
    // start the caller kept as size().
    void truncate(size_t count);
    // The innermost, latest definition of the name (given without "@").
    const XMLMacro *find(std::string_view name) const;
    void clear();
    size_t size() const { return _definitions.size(); }
    const XMLMacro &at(size_t index) const { return *_definitions[index]; }

    std::string expand_macros(const std::string &text, XMLParseContext &context) const;

private:
    std::vector<std::unique_ptr<XMLMacro>> _definitions;
    std::vector<size_t> _scopes;
};

} // namespace vko
