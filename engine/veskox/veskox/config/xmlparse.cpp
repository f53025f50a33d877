#include "veskox/config/xmlparse.h"

#include "veskox/config/node.h"
#include "veskox/files/archive.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"
#include "veskox/files/virtualfilesystem.h"
#include "platform/files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

namespace vko {

namespace {

constexpr const char *SOURCE = "config/xmlparse";
constexpr const char *PAST_END = "Error parsing XML file -- reading past end of file.";

// The lines the checks report, one pair per pass.
constexpr int COUNT_START_LINE = 246;
constexpr int COUNT_END_LINE = 307;
constexpr int READ_START_LINE = 335;
constexpr int READ_END_LINE = 409;
constexpr int OPEN_LINE = 444;

// Lists that grew past this give their storage back after a parse.
constexpr size_t KEPT_ENTRIES = 100;

struct CountRecord {
    size_t parameter_count = 0;
    size_t child_count = 0;
};

// Length first, then the bytes as signed chars.
struct NameOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const
    {
        if (a.size() != b.size())
            return a.size() < b.size();
        for (size_t i = 0; i < a.size(); ++i) {
            const auto x = static_cast<signed char>(a[i]);
            const auto y = static_cast<signed char>(b[i]);
            if (x != y)
                return x < y;
        }
        return false;
    }
};

// Kept between parses so that their storage is reused. One set per thread:
// parses on two threads then never share them.
thread_local std::vector<CountRecord> count_list;
// A tree rather than a sorted array: a file of many distinct names must not
// cost a shift of the whole cache per name.
thread_local std::map<std::string, idstring, NameOrder> name_cache;

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
           c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Scanning stops at the text's terminating NUL (or an earlier one): none of
// these moves past a NUL byte.
const char *advance_to(const char *p, char c)
{
    while (*p != '\0' && *p != c)
        ++p;
    return p;
}

const char *advance_to(const char *p, const char *word)
{
    const char *found = std::strstr(p, word);
    return found != nullptr ? found : p + std::strlen(p);
}

const char *advance_past(const char *p, const char *word)
{
    const char *found = std::strstr(p, word);
    return found != nullptr ? found + std::strlen(word) : p + std::strlen(p);
}

const char *step_over(const char *p) { return *p != '\0' ? p + 1 : p; }

const char *skip_space(const char *p)
{
    while (is_space(*p))
        ++p;
    return p;
}

const char *skip_name(const char *p)
{
    while (is_name_char(*p))
        ++p;
    return p;
}

bool starts_with(const char *p, const char *word) { return std::strncmp(p, word, std::strlen(word)) == 0; }

} // namespace

idstring xml_read_name(const char *text, size_t length)
{
    const std::string_view wanted(text, length);
    auto at = name_cache.lower_bound(wanted);
    if (at != name_cache.end() && at->first == wanted)
        return at->second;
    std::string copy(wanted);
    const idstring name(copy);
    name_cache.emplace_hint(at, std::move(copy), name);
    return name;
}

std::string xml_decode_entities(const char *value, size_t length)
{
    std::string out;
    out.reserve(length);
    const char *p = value;
    const char *end = value + length;
    while (p < end) {
        if (*p != '&') {
            out += *p++;
            continue;
        }
        ++p;
        const char *name_end = std::find(p, end, ';');
        const std::string name(p, name_end);
        p = name_end < end ? name_end + 1 : end;
        if (name == "amp") {
            out += '&';
        } else if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "apos") {
            out += '\'';
        } else if (name == "quot") {
            out += '"';
        } else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const unsigned long code = std::strtoul(name.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
            if (code != 0) {
                char buffer[4];
                // Above U+10FFFF the encoder raises its own error.
                const auto point = static_cast<int32_t>(std::min<unsigned long>(code, 0x110000));
                out.append(buffer, utf8_encode(point, buffer));
            }
        } else {
            out += '&';
            out += name;
            out += ';';
        }
    }
    return out;
}

// Both passes share the scanning rules; the counting pass runs first over
// the whole text, so any scanning error leaves the node untouched.
struct XMLConfigReader {
    // The text's end; the checks' own name for it.
    const char *e;
    size_t cursor = 0;

    // The start of an element's name: declarations and comments before it
    // are skipped.
    static const char *prologue(const char *p)
    {
        for (;;) {
            p = step_over(advance_to(p, '<'));
            if (*p == '?')
                p = advance_past(p, "?>");
            else if (starts_with(p, "!--"))
                p = advance_past(p, "-->");
            else
                return p;
        }
    }

    // Steps 5 and 6: one attribute; calls f(name, name_length, value,
    // value_length) and returns the position after it.
    template <class F> static const char *attribute(const char *p, F &&f)
    {
        const char *name = p;
        const char *name_end = skip_name(p);
        p = step_over(advance_to(name_end, '='));
        p = step_over(advance_to(p, '"'));
        const char *value = p;
        p = advance_to(p, '"');
        f(name, static_cast<size_t>(name_end - name), value, static_cast<size_t>(p - value));
        return step_over(p);
    }

    // Shared by both passes; Pass supplies the per-element actions.
    template <class Pass> const char *element(const char *p, int depth, Pass &pass)
    {
        VKO_ASSERT_AT(SOURCE, Pass::START_LINE, p < e, PAST_END);
        VKO_ASSERT_AT(SOURCE, Pass::START_LINE, depth < XML_CONFIG_MAX_DEPTH,
                      "Error parsing XML file -- elements nested too deeply.");
        p = skip_space(prologue(p));
        const char *name_end = skip_name(p);
        auto state = pass.open(p, static_cast<size_t>(name_end - p));
        p = name_end;
        for (;;) {
            p = skip_space(p);
            if (!is_name_char(*p))
                break;
            p = attribute(p, [&](const char *n, size_t nl, const char *v, size_t vl) { pass.attribute(state, n, nl, v, vl); });
        }
        p = skip_space(p);
        if (*p == '/') {
            p = advance_to(step_over(p), '>');
        } else {
            p = advance_to(step_over(advance_to(p, '>')), '<');
            if (*p == '<') {
                for (;;) {
                    p = skip_space(p);
                    if (starts_with(p, "</"))
                        break;
                    if (starts_with(p, "<!--")) {
                        p = advance_past(p, "-->");
                    } else if (starts_with(p, "<![CDATA[")) {
                        const char *text = p + 9;
                        const char *text_end = advance_to(text, "]]>");
                        pass.data(state, text, static_cast<size_t>(text_end - text));
                        p = *text_end != '\0' ? text_end + 3 : text_end;
                    } else {
                        // A NUL inside the text ends it as surely as its end
                        // does; scanning a child there would never advance.
                        if (*p == '\0')
                            raise_assertion(SOURCE, Pass::START_LINE, "p < e", PAST_END);
                        p = pass.child(*this, state, p, depth + 1);
                    }
                }
                p = advance_to(p, '>');
            }
        }
        p = step_over(p);
        pass.close(state);
        VKO_ASSERT_AT(SOURCE, Pass::END_LINE, p <= e, PAST_END);
        return p;
    }
};

namespace {

// The line of each element's start, for readers that report where a bad
// element of a data file stands. The counting pass meets the elements in
// document order, so the text is scanned once.
struct LineCounter {
    const char *scanned;
    uint32_t line = 1;
    std::vector<uint32_t> &lines;

    void mark(const char *p)
    {
        for (; scanned < p; ++scanned)
            line += *scanned == '\n';
        lines.push_back(line);
    }
};

struct CountPass {
    static constexpr int START_LINE = COUNT_START_LINE;
    static constexpr int END_LINE = COUNT_END_LINE;

    LineCounter *lines = nullptr;

    size_t open(const char *p, size_t)
    {
        if (lines != nullptr)
            lines->mark(p);
        count_list.emplace_back();
        return count_list.size() - 1;
    }
    void attribute(size_t record, const char *, size_t, const char *, size_t) { ++count_list[record].parameter_count; }
    void data(size_t, const char *, size_t) {}
    const char *child(XMLConfigReader &reader, size_t record, const char *p, int depth)
    {
        ++count_list[record].child_count;
        return reader.element(p, depth, *this);
    }
    void close(size_t) {}
};

} // namespace

// The building pass fills nodes from the counts; it needs their storage.
struct XMLReadPass {
    static constexpr int START_LINE = READ_START_LINE;
    static constexpr int END_LINE = READ_END_LINE;

    struct State {
        Node *node;
        size_t parameter = 0;
        size_t child = 0;
    };

    XMLConfigReader &reader;
    Node *next;

    State open(const char *name, size_t length)
    {
        Node &node = *next;
        VKO_ASSERT(reader.cursor < count_list.size(), "[XML] element count list out of step");
        const CountRecord &counts = count_list[reader.cursor++];
        node._name = xml_read_name(name, length);
        node._parameters.resize(counts.parameter_count);
        node._children.resize(counts.child_count);
        return State{&node};
    }
    void attribute(State &state, const char *name, size_t name_length, const char *value, size_t value_length)
    {
        VKO_ASSERT(state.parameter < state.node->_parameters.size(), "[XML] attribute count out of step");
        Node::Parameter &parameter = state.node->_parameters[state.parameter++];
        parameter.key = xml_read_name(name, name_length);
        parameter.value = std::memchr(value, '&', value_length) != nullptr ? xml_decode_entities(value, value_length)
                                                                           : std::string(value, value_length);
    }
    void data(State &state, const char *text, size_t length) { state.node->_data.assign(text, length); }
    const char *child(XMLConfigReader &, State &state, const char *p, int depth)
    {
        VKO_ASSERT(state.child < state.node->_children.size(), "[XML] child count out of step");
        next = &state.node->_children[state.child++];
        return reader.element(p, depth, *this);
    }
    void close(State &) {}
};

// The names the passes use for themselves.
const char *xml_count_element(XMLConfigReader &reader, const char *p, LineCounter *lines)
{
    CountPass pass{lines};
    return reader.element(p, 0, pass);
}

const char *xml_read_element(XMLConfigReader &reader, Node &node, const char *p)
{
    XMLReadPass pass{reader, &node};
    return reader.element(p, 0, pass);
}

namespace {

void parse_text(Node &node, const std::string &text, LineCounter *lines)
{
    count_list.clear();
    name_cache.clear();
    XMLConfigReader reader{text.c_str() + text.size()};
    xml_count_element(reader, text.c_str(), lines);
    reader.cursor = 0;
    xml_read_element(reader, node, text.c_str());
    if (count_list.size() > KEPT_ENTRIES)
        std::vector<CountRecord>().swap(count_list);
    if (name_cache.size() > KEPT_ENTRIES)
        name_cache.clear();
}

} // namespace

void Node::parse(Node &node, const std::string &text) { parse_text(node, text, nullptr); }

void xml_parse_with_lines(Node &node, const std::string &text, std::vector<uint32_t> &element_lines)
{
    element_lines.clear();
    LineCounter lines{text.c_str(), 1, element_lines};
    parse_text(node, text, &lines);
}

void Node::parse_file(Node &node, const std::string &file_name)
{
    const bool a = parse_file_if_present(node, file_name);
    VKO_ASSERT_AT(SOURCE, OPEN_LINE, a, "could not open file " << platform::shown_path(file_name));
}

bool Node::parse_file_if_present(Node &node, const std::string &file_name)
{
    VirtualFileSystem *files = VirtualFileSystem::instance();
    VKO_ASSERT(files, "[XML] no virtual file system exists");
    Archive archive = files->open(file_name, "r", std::string(), 0);
    if (!Archive::valid(archive))
        return false;
    const uint64_t size = archive.size();
    std::string text;
    text.resize(static_cast<size_t>(size));
    for (size_t done = 0; done < text.size();) {
        const auto count = static_cast<uint32_t>(std::min<size_t>(text.size() - done, 1u << 30));
        archive.checked_read(text.data() + done, count);
        done += count;
    }
    parse(node, text);
    return true;
}

} // namespace vko
