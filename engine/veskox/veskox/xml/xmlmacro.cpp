/*
 * Expands "@name" macros in text. A definition is split into a marked name, marked parameters and
 * a body, whose own macros are expanded at that moment if a table is at hand. The table keeps
 * definitions in the order they were added and searches from the newest, so a later one hides an
 * earlier one of the same name until its scope is closed. Expansion finds each "@", looks the name
 * up and applies that macro until no further use is found, filling in arguments and evaluating
 * expression bodies on the way. A budget shared by the whole call bounds the work.
 */
#include "veskox/xml/xmlmacro.h"

#include "veskox/utility/error.h"
#include "veskox/xml/expression.h"
#include "veskox/utility/text.h"
#include "veskox/xml/xmlreader.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace vko {

namespace {

// A marker character before a name ("@name", "$parameter").
std::string marked(char marker, const std::string &name)
{
    std::string out(1, marker);
    out += name;
    return out;
}

// Plain ASCII ranges keep the answer independent of the locale; any byte above 0x7F ends a name.
bool is_name_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The work of one expansion. A macro that names itself, directly or through
// others, would otherwise be applied for ever.
class ExpansionBudget {
public:
    // The bytes charged are the length of the text before the application, as each one may scan
    // and move all of it. Many small steps on a long text therefore use up the budget as surely as
    // a great number of steps.
    void charge(XMLParseContext &context, const XMLMacro &macro, size_t bytes)
    {
        ++_applications;
        _bytes += bytes;
        if (_applications > XMLMacroTable::MAX_APPLICATIONS || _bytes > XMLMacroTable::MAX_WORK_BYTES)
            context.reader.raise("Macro expansion limit exceeded by " + macro.name);
    }

private:
    size_t _applications = 0;
    size_t _bytes = 0;
};

std::string expression_value(const std::string &text)
{
    // An evaluator holds only the built-in operations and constants, so one
    // per thread answers exactly as a fresh one would.
    thread_local Expression expression;
    ExpressionProgram program;
    expression.compile(text, program);  // reports nothing: every text has a value
    // A program without instructions is a plain constant, so there is nothing to run.
    const float value = program.instructions.empty() ? program.constant.x : expression.evaluate_float(program);
    char buffer[64];
    // The result always carries six decimals: 0.5 becomes "0.500000". Even the largest float needs
    // just 39 digits, a point, six decimals and a sign, 47 characters, which fits the buffer.
    const int length = std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    if (length >= 0 && static_cast<size_t>(length) < sizeof buffer)
        return std::string(buffer, static_cast<size_t>(length));
    std::string big(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%f", static_cast<double>(value));
    big.pop_back();
    return big;
}

// Replaces every "$parameter" of the body by its argument, the arguments
// themselves never rescanned for the same parameter.
std::string substitute(const XMLMacro &macro, const std::vector<std::string> &arguments, XMLParseContext &context)
{
    std::string expansion = macro.body;
    for (const int index : macro.order) {
        const std::string &parameter = macro.parameters[static_cast<size_t>(index)];
        const std::string &argument = arguments[static_cast<size_t>(index)];
        // The search resumes behind the inserted argument. If it resumed at its start, passing
        // "$a" for the parameter "$a" would never end.
        for (size_t at = expansion.find(parameter); at != std::string::npos;
             at = expansion.find(parameter, at + argument.size())) {
            expansion.replace(at, parameter.size(), argument);
            // Checked after every replacement, so that a long argument used many times stops early
            // and not after the full text has been built.
            if (expansion.size() > XMLMacroTable::MAX_TEXT_BYTES)
                context.reader.raise("Macro expansion limit exceeded by " + macro.name);
        }
    }
    return expansion;
}

// One application of the macro. The first use is searched from `from`:
// everything before it is known to hold none, which keeps repeated
// applications from rescanning the whole text.
bool apply_once(const XMLMacro &macro, std::string &text, size_t &from, XMLParseContext &context,
                ExpansionBudget &budget)
{
    const size_t at = text.find(macro.name, from);
    if (at == std::string::npos)
        return false;
    const size_t after = at + macro.name.size();
    if (after < text.size() && is_name_char(text[after]))
        return false;
    // Charged before the work is done, so the limit also stops a macro whose expansion leaves the
    // text no longer than before.
    budget.charge(context, macro, text.size());

    if (macro.parameters.empty()) {
        text.replace(at, macro.name.size(), macro.is_expression ? expression_value(macro.body) : macro.body);
    } else {
        std::vector<std::string> arguments;
        size_t end = after;
        const size_t open = text.find('(', after);
        const size_t close = text.find(')', after);
        // A ")" before the "(" closes no argument list: the use has none.
        if (open != std::string::npos && close != std::string::npos && open < close) {
            // The list ends at the first ")" and is split at commas, so an argument can contain
            // neither. "@f(1, 2)" gives "1" and "2" once trimmed.
            split_string(arguments, text.substr(open + 1, close - open - 1), ",", true);
            for (std::string &argument : arguments)
                argument = trim(argument);
            end = close + 1;
        }
        // A trailing comma is tolerated.
        while (arguments.size() > macro.parameters.size() && arguments.back().empty())
            arguments.pop_back();
        // A macro with parameters that is used without a list arrives here with no arguments and
        // is reported too.
        if (arguments.size() != macro.parameters.size())
            context.reader.raise("Wrong number of macro parameters to " + macro.name);
        std::string expansion = substitute(macro, arguments, context);
        // Evaluated only after substitution, so that the evaluator sees the arguments and not the
        // "$" names.
        if (macro.is_expression)
            expansion = expression_value(expansion);
        // Covers the name and, if there was one, the argument list up to and including its ")".
        text.replace(at, end - at, expansion);
    }
    if (text.size() > XMLMacroTable::MAX_TEXT_BYTES)
        context.reader.raise("Macro expansion limit exceeded by " + macro.name);
    // Steps back by the name's length less one, because the new text may complete a name begun
    // just before it. With "@ab" replaced at 10 the search resumes at 8, where an "@a" already
    // standing there could now be followed by a "b". Near the start of the text it is held at 0.
    from = at + 1 > macro.name.size() ? at + 1 - macro.name.size() : 0;
    return true;
}

} // namespace

// Name and parameters are stored with their markers, so the expansion code can search the text for
// them as they are. A definition without "(" has no parameters; if the ")" is absent, the list
// runs to the end of the definition.
void XMLMacro::define(const std::string &definition, const std::string &body_text, XMLParseContext &context)
{
    parameters.clear();
    order.clear();
    const size_t open = definition.find('(');
    if (open == std::string::npos) {
        name = marked('@', trim(definition));
    } else {
        name = marked('@', definition.substr(0, open));
        const size_t close = definition.find(')', open);
        const size_t length = close == std::string::npos ? std::string::npos : close - open - 1;
        std::vector<std::string> pieces;
        split_string(pieces, definition.substr(open + 1, length), ",", false);
        for (const std::string &piece : pieces)
            parameters.push_back(marked('$', trim(piece)));
        // Longer names first where one is the start of another: ab before a.
        order.resize(parameters.size());
        std::iota(order.begin(), order.end(), 0);
        // Plain string order, reversed, is enough: a string that extends another compares greater,
        // so "$ab" comes before "$a". Indices are sorted, not the parameters, because arguments
        // are matched by declared position: (a, ab) gives the order 1, 0.
        std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
            return parameters[static_cast<size_t>(a)] > parameters[static_cast<size_t>(b)];
        });
    }
    // Expanded now, so the body keeps the meaning its macros have at this point: if @w stands for
    // 4, "@w+1" is stored as "4+1" and a later @w does not alter it.
    if (context.macros && body_text.find('@') != std::string::npos)
        body = context.macros->expand_macros(body_text, context);
    else
        body = body_text;
}

// Replaces at most one use and tells whether it did; further uses need further calls, each with a
// fresh budget.
bool XMLMacro::apply(std::string &text, XMLParseContext &context) const
{
    size_t from = 0;
    ExpansionBudget budget;
    return apply_once(*this, text, from, context, budget);
}

XMLMacroTable::~XMLMacroTable() = default;

// The table becomes the owner. A name already present is not replaced but hidden, since find
// starts at the newest entry.
void XMLMacroTable::add(std::unique_ptr<XMLMacro> definition) { _definitions.push_back(std::move(definition)); }

void XMLMacroTable::open_scope() { _scopes.push_back(_definitions.size()); }

// Drops what was added since the matching open_scope. Opened at 5 definitions and closed at 8, the
// table returns to 5, and definitions hidden by the last 3 are visible again. A close without an
// open does nothing.
void XMLMacroTable::close_scope()
{
    if (_scopes.empty())
        return;
    const size_t mark = _scopes.back();
    _scopes.pop_back();
    truncate(mark);
}

void XMLMacroTable::truncate(size_t count)
{
    // Only ever shrinks: resizing upwards would add null entries, which find would dereference.
    if (count < _definitions.size())
        _definitions.resize(count);
}

// Expects the name without its "@". The pointer belongs to the table and is good until that
// definition is removed.
const XMLMacro *XMLMacroTable::find(std::string_view name) const
{
    for (size_t i = _definitions.size(); i-- > 0;) {
        const std::string &stored = _definitions[i]->name;
        // The empty check comes first because substr(1) throws on an empty view.
        if (!stored.empty() && std::string_view(stored).substr(1) == name)
            return _definitions[i].get();
    }
    return nullptr;
}

void XMLMacroTable::clear()
{
    _definitions.clear();
    // The marks must go as well. A mark of 5 left behind would make a later close_scope cut a
    // refilled table down to 5.
    _scopes.clear();
}

std::string XMLMacroTable::expand_macros(const std::string &text, XMLParseContext &context) const
{
    std::string result = text;
    ExpansionBudget budget;
    for (size_t p = result.find('@'); p != std::string::npos; p = result.find('@', p + 1)) {
        size_t end = p + 1;
        while (end < result.size() && is_name_char(result[end]))
            ++end;
        const XMLMacro *macro = find(std::string_view(result).substr(p + 1, end - p - 1));
        // An "@" that starts no known name is ordinary text and stays as it is.
        if (!macro)
            continue;
        // The resume position holds for one macro name only, so each macro starts again from the
        // front.
        size_t from = 0;
        // Replaces all uses of this macro, including those its own expansion brings in. For a
        // macro that names itself the loop has no natural end, and the budget is what stops it.
        while (apply_once(*macro, result, from, context, budget)) {
        }
    }
    return result;
}

} // namespace vko
