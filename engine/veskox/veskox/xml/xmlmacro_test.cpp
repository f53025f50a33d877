/*
 * Checks the text macros end to end: parsing a definition, expanding its uses, scoping, copying
 * and the error raised for a wrong argument count. Most tests build a Macros fixture, define
 * entries in its table and compare the text that expand returns. Definitions go through
 * XMLMacro::define and are then owned by the table, so lookups yield pointers that last only until
 * the scope closes or the table is cleared.
 */
#include "veskox/xml/xmlmacro.h"

#include "veskox/xml/xmlreader.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vko::XMLMacro;

// The macros need a reader only to raise their errors.
struct Macros {
    Macros() : reader("m.xml", "", 0, vko::XMLReader::UTF8), context(reader, "m.xml", entities, nullptr, &table, nullptr) {}

    void define(const std::string &definition, const std::string &body, bool is_expression = false)
    {
        // The flag is set after define has filled the record, and the table takes ownership last,
        // so nothing here may use the macro once it is added.
        auto macro = std::make_unique<XMLMacro>();
        macro->define(definition, body, context);
        macro->is_expression = is_expression;
        table.add(std::move(macro));
    }
    std::string expand(const std::string &text) { return table.expand_macros(text, context); }

    vko::XMLReader reader;
    vko::XMLEntityTable entities;
    vko::XMLMacroTable table;
    // Must stay the last member: its constructor takes the reader, the entities and the table, and
    // members are initialised in declaration order.
    vko::XMLParseContext context;
};

TEST(XMLMacro, DefinitionsParseTheirNameAndParameters)
{
    struct Case {
        const char *definition;
        const char *name;
        std::vector<std::string> parameters;
        std::vector<int> order;
    };
    // In the second case the order is 2, 1, 0 because "$b" sorts above "$ab" and "$ab" above "$a".
    // Empty parameters vanish, an unclosed list still counts, and only a name without a list is
    // trimmed.
    const Case cases[] = {
        {" \tplain\n ", "@plain", {}, {}},
        {"f(a, ab ,b)", "@f", {"$a", "$ab", "$b"}, {2, 1, 0}},
        {"g(,x,,)", "@g", {"$x"}, {0}},
        {"h(x", "@h", {"$x"}, {0}},
        {" s (x)", "@ s ", {"$x"}, {0}},
        {"k()", "@k", {}, {}},
    };
    Macros m;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.definition);
        XMLMacro macro;
        macro.define(c.definition, "body", m.context);
        EXPECT_EQ(macro.name, c.name);
        EXPECT_EQ(macro.parameters, c.parameters);
        EXPECT_EQ(macro.order, c.order);
        EXPECT_EQ(macro.body, "body");
    }
}

TEST(XMLMacro, LongerParameterNamesAreReplacedFirst)
{
    Macros m;
    // Replacing "$a" first would turn "$ab" into "1b"; trying the longer name first gives "2".
    m.define("f(a, ab)", "$ab/$a/$abc");
    // $abc is no parameter: plain text search replaces its "$ab" part.
    EXPECT_EQ(m.expand("@f(1, 2)"), "2/1/2c");
}

TEST(XMLMacro, TheInnermostLatestDefinitionWinsUntilItsScopeCloses)
{
    Macros m;
    m.define("m", "outer");
    m.table.open_scope();
    m.define("m", "inner");
    m.define("n", "N");
    EXPECT_EQ(m.table.find("m")->body, "inner");
    EXPECT_EQ(m.expand("@m @n"), "inner N");
    m.table.close_scope();
    EXPECT_EQ(m.table.size(), 1u);
    EXPECT_EQ(m.table.find("m")->body, "outer");
    EXPECT_EQ(m.table.find("n"), nullptr);
    // A close without an open leaves the table alone.
    m.table.close_scope();
    EXPECT_EQ(m.table.size(), 1u);
    m.table.clear();
    EXPECT_EQ(m.table.find("m"), nullptr);
}

TEST(XMLMacro, ApplyReplacesOneUseAtATime)
{
    Macros m;
    m.define("a", "A");
    XMLMacro &a = const_cast<XMLMacro &>(*m.table.find("a"));
    std::string text = "@a @a @ab";
    EXPECT_TRUE(a.apply(text, m.context));
    EXPECT_EQ(text, "A @a @ab");
    EXPECT_TRUE(a.apply(text, m.context));
    // The remaining "@a" only begins "@ab", so nothing is replaced and the text stays as it was.
    EXPECT_TRUE(a.apply(text, m.context) == false);
    EXPECT_EQ(text, "A A @ab");
    // An "@" without a known name, and one with none at all, stay.
    EXPECT_EQ(m.expand("x@ y@z @"), "x@ y@z @");
}

TEST(XMLMacro, ExpressionMacrosAreEvaluatedAtEveryUse)
{
    Macros m;
    m.define("three", "1+2", true);
    m.define("half(v)", "$v / 2", true);
    // Arguments go in before the evaluation: "-1e1 / 2" gives -5, written with six decimals like
    // the others.
    EXPECT_EQ(m.expand("@three @half(5) @half(-1e1)"), "3.000000 2.500000 -5.000000");
}

TEST(XMLMacro, CopiesCarryTheWholeDefinition)
{
    Macros m;
    m.define("f(a,b)", "$a$b", true);
    const XMLMacro copy = *m.table.find("f");
    EXPECT_EQ(copy.name, "@f");
    EXPECT_EQ(copy.parameters, (std::vector<std::string>{"$a", "$b"}));
    EXPECT_EQ(copy.order, (std::vector<int>{1, 0}));
    EXPECT_EQ(copy.body, "$a$b");
    EXPECT_TRUE(copy.is_expression);
}

TEST(XMLMacro, WrongArgumentCountsRaiseThroughTheReader)
{
    Macros m;
    m.define("f(a,b)", "$a$b");
    for (const char *use : {"@f(1)", "@f(1,2,3)", "@f(1,,3)", "@f", "@f)("}) {
        SCOPED_TRACE(use);
        try {
            m.expand(use);
            ADD_FAILURE() << "expanded";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), "m.xml (1): Wrong number of macro parameters to @f");
        }
    }
    // Empty arguments at the end do not count, so two remain here. An empty one between others
    // does, which is why "@f(1,,3)" fails above.
    EXPECT_EQ(m.expand("@f(1,2,,)"), "12");
}

} // namespace
