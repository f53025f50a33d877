#include "veskox/xml/xmlelementparser.h"

#include "veskox/xml/xmlmacro.h"
#include "veskox/xml/xmlnode.h"
#include "veskox/xml/xmlreader.h"

#include <memory>
#include <string>

namespace vko {

namespace {

bool is_blank_run(const std::string &run)
{
    for (const char c : run) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f')
            return false;
    }
    return true;
}

void define_macro(XMLNode &node, XMLParseContext &context, const std::string &body, bool is_expression)
{
    auto macro = std::make_unique<XMLMacro>();
    macro->define(node.parameter_or(XMLWords::get().name, std::string()), body, context);
    macro->is_expression = is_expression;
    node.make_macro(*macro);
    if (context.macros)
        context.macros->add(std::move(macro));
}

void parse_content(XMLNode &node, XMLParseContext &context, int depth);

void parse_at_depth(XMLNode &node, XMLParseContext &context, int depth)
{
    XMLReader &reader = context.reader;
    const XMLWords &words = XMLWords::get();

    node.set_file(context.file_symbol());
    reader.expect('<');
    node.set_line(reader.line());
    if (depth > XML_MAX_ELEMENT_DEPTH)
        reader.raise("Elements nested too deeply");
    node.make_element(reader.read_name(context));

    for (;;) {
        reader.skip_whitespace();
        const int32_t c = reader.peek();
        if (c == 0 || c == '/' || c == '>')
            break;
        auto [name, value] = reader.read_attribute_symbol(context);
        if (!node.read_only())
            node.add_parameter(name, std::move(value));
    }

    const int32_t c = reader.peek();
    if (c == 0)
        reader.raise("Unexpected end of file");
    if (c == '/') {
        reader.expect('/');
        reader.expect('>');
        if (node.name() == words.xdefine) {
            const std::string expression = node.parameter_or(words.expression, std::string());
            if (!expression.empty())
                define_macro(node, context, expression, true);
            else
                define_macro(node, context, node.parameter_or(words.value, std::string()), false);
        }
        return;
    }
    reader.expect('>');
    if (node.name() == words.xdefine) {
        const std::string body = reader.read_until(context, true, "</xdefine>");
        reader.expect_text("</xdefine>");
        define_macro(node, context, body, false);
        return;
    }
    parse_content(node, context, depth);
}

void parse_content(XMLNode &node, XMLParseContext &context, int depth)
{
    XMLReader &reader = context.reader;
    const XMLWords &words = XMLWords::get();

    if (context.macros)
        context.macros->open_scope();
    for (;;) {
        const int run_line = reader.line();
        // Text and CDATA with no tag between them make one run.
        std::string run = reader.read_text_until(context, true, "<");
        while (reader.lookahead("<![CDATA[")) {
            reader.expect_text("<![CDATA[");
            run += reader.read_until(context, false, "]]>");
            reader.expect_text("]]>");
            run += reader.read_text_until(context, true, "<");
        }
        if (!is_blank_run(run)) {
            auto text = std::make_unique<XMLNode>();
            text->make_text(std::move(run));
            text->set_line(run_line);
            text->set_file(context.file_symbol());
            node.append_child(std::move(text));
        }
        if (reader.lookahead("</"))
            break;
        auto child = std::make_unique<XMLNode>();
        parse_at_depth(*child, context, depth + 1);
        const idstring child_name = child->name();
        if (child_name == words.xinclude_include || child_name == words.xi_include) {
            if (context.include)
                context.include(node, *child, context);
        } else {
            node.append_child(std::move(child));
        }
    }
    reader.expect_text("</");
    std::string scratch;
    if (reader.read_identifier(scratch) != node.name().c_str())
        reader.raise("Identifiers must match");
    reader.skip_whitespace();
    reader.expect('>');
    if (context.macros)
        context.macros->close_scope();
}

} // namespace

bool parse_element(XMLNode &node, XMLParseContext &context)
{
    parse_at_depth(node, context, 1);
    return true;
}

bool parse_root_element(XMLNode &root, XMLParseContext &context)
{
    context.reader.parse_prolog();
    XMLParseContext::add_standard_entities(context.entities);
    return parse_element(root, context);
}

} // namespace vko
