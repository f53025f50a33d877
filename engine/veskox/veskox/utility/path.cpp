/*
 * Splits, joins, normalizes and matches path texts by string work alone. Splitting and joining
 * accept both separators and keep those they find, while to_native_path rewrites them to '\'.
 * resolve_relative_path starts from that native form, so it has only one separator to cut at, and
 * builds its result with join_strings.
 */
#include "veskox/utility/path.h"

namespace vko {

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

size_t last_separator(const std::string &path)
{
    return path.find_last_of("/\\");
}

} // namespace

std::string path_directory(const std::string &path)
{
    size_t pos = last_separator(path);
    return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string path_directory_or_self(const std::string &path)
{
    size_t pos = last_separator(path);
    return pos == std::string::npos ? path : path.substr(0, pos + 1);
}

std::string path_filename(const std::string &path)
{
    size_t pos = last_separator(path);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string path_join(const std::string &directory, const std::string &path)
{
    if (directory.empty())
        return path;
    bool dir_ends = is_separator(directory.back());
    bool path_starts = !path.empty() && is_separator(path.front());
    // The directory's separator is dropped and the path's stays: "a/" and "\b" give "a\b".
    if (dir_ends && path_starts)
        return directory.substr(0, directory.size() - 1) + path;
    if (dir_ends || path_starts)
        return directory + path;
    return directory + "\\" + path;
}

std::string path_without_extension(const std::string &path)
{
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

std::string path_extension(const std::string &path)
{
    size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

std::string to_native_path(const std::string &path, bool trailing, bool leading)
{
    std::string result;
    result.reserve(path.size() + 1);
    size_t i = 0;
    // Whether a separator standing here, before anything else, is kept.
    bool keep_first = leading;
    // The drive prefix is copied as it is, and a separator right after it survives even without
    // `leading`: "C:/game" becomes "C:\game".
    if (path.size() >= 2 && path[1] == ':') {
        result.append(path, 0, 2);
        i = 2;
        keep_first = true;
    }
    bool at_start = true;
    bool last_was_separator = false;
    for (; i < path.size(); ++i) {
        char c = path[i];
        if (is_separator(c)) {
            // While nothing has been kept, skipped separators leave at_start set, so a whole
            // leading run disappears: "//a" gives "a". With `leading` the first is kept and the
            // second is dropped as a repeat.
            if (at_start ? !keep_first : last_was_separator)
                continue;
            result += '\\';
            last_was_separator = true;
        } else {
            result += c;
            last_was_separator = false;
        }
        at_start = false;
    }
    // Without this an empty path with `trailing` would turn into "\", a root.
    if (result.empty())
        return result;
    if (last_was_separator && !trailing)
        result.pop_back();
    else if (!last_was_separator && trailing)
        result += '\\';
    return result;
}

bool wildcard_match(const std::string &text, const std::string &pattern)
{
    size_t star = pattern.find('*');
    if (star == std::string::npos)
        return text == pattern;
    // The text before the first star is anchored: it must begin the text.
    if (text.size() < star || text.compare(0, star, pattern, 0, star) != 0)
        return false;
    size_t position = star;
    size_t segment_start = star + 1;
    for (;;) {
        size_t next_star = pattern.find('*', segment_start);
        if (next_star == std::string::npos)
            break;
        size_t length = next_star - segment_start;
        // Taking the leftmost occurrence leaves the most text for later segments, so no
        // backtracking is needed. For "x1y2z" and "*1*2*", "1" is found at 1, and "2" is then
        // searched from 2 and found at 3.
        size_t found = text.find(pattern.data() + segment_start, position, length);
        if (found == std::string::npos)
            return false;
        position = found + length;
        segment_start = next_star + 1;
    }
    // The last segment only has to end the text; it may overlap what the
    // segments before it matched.
    size_t length = pattern.size() - segment_start;
    return length == 0 || (text.size() >= length && text.compare(text.size() - length, length, pattern, segment_start, length) == 0);
}

std::string join_strings(const std::vector<std::string> &items, const std::string &separator)
{
    std::string result;
    for (const std::string &item : items) {
        // Tests the text built so far, not the item's position, so leading empty items bring no
        // separator.
        if (!result.empty())
            result += separator;
        result += item;
    }
    return result;
}

std::string resolve_relative_path(const std::string &base, const std::string &path)
{
    std::string b = to_native_path(base, true, true);
    std::string p = to_native_path(path, true, true);
    // Remembered apart from the components, because the split drops empty parts and the root would
    // be lost with them.
    bool rooted = !b.empty() && b[0] == '\\';
    bool absolute = (!p.empty() && p[0] == '\\') || (p.size() >= 2 && p[1] == ':');
    // An absolute path replaces the base entirely. Its first character is read before the move
    // empties it; "D:\x" is not rooted, as its drive becomes the first component.
    if (absolute) {
        rooted = p[0] == '\\';
        b = std::move(p);
        p.clear();
    }
    // Everything kept so far is a plain name, so ".." only ever takes back
    // the last one kept.
    std::vector<std::string> components;
    for (const std::string *text : {&b, &p}) {
        size_t start = 0;
        // The bound includes the size itself; after the last part, start becomes size + 1 and ends
        // the loop. The empty part behind a trailing separator is skipped below.
        while (start <= text->size()) {
            size_t end = text->find('\\', start);
            if (end == std::string::npos)
                end = text->size();
            std::string part = text->substr(start, end - start);
            if (part == "..") {
                // With nothing left to take back, ".." is dropped. A drive counts as a component,
                // so "C:" with ".." gives an empty text.
                if (!components.empty())
                    components.pop_back();
            } else if (!part.empty() && part != ".") {
                components.push_back(std::move(part));
            }
            start = end + 1;
        }
    }
    return (rooted ? "\\" : "") + join_strings(components, "\\");
}

} // namespace vko
