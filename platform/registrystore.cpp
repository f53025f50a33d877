/*
 * Keeps string values in a tab-separated text file, addressed by key path and value name. A read
 * loads the whole file, parses it into records and scans them for a match; a write does the same,
 * changes or appends one record, formats all records again and renames a new file over the old
 * one. Both take the same process-wide mutex, and a write holds it from loading to renaming, so
 * threads of this process cannot lose each other's changes. Comments and lines that do not parse
 * never become records, so the next write drops them.
 */
#include "platform/registrystore.h"

#include "platform/system.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vko::platform {

namespace {

// A store larger than this is not ours; it reads as unreadable.
constexpr off_t MAX_STORE_SIZE = 16 * 1024 * 1024;

// Writers in this process take turns; rename keeps other processes' readers safe.
std::mutex store_lock;

const char HEADER[] = "# corvalen registry\n";

// Stored records and lookups both pass through here, so "Software\Corvalen" and
// "Software/Corvalen" name the same key.
std::string normalized_key(std::string_view key)
{
    std::string result(key);
    for (char &c : result)
        if (c == '\\')
            c = '/';
    return result;
}

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Escapes tabs and line feeds so that a raw one in the text is always a separator; parse_line
// relies on this to split before it unescapes.
void escape_into(std::string &out, std::string_view field, bool is_key)
{
    static const char HEX[] = "0123456789ABCDEF";
    for (size_t i = 0; i < field.size(); ++i) {
        // Without the unsigned conversion a byte above 0x7f could be negative, pass the c < 0x20
        // test and index HEX out of range. As it is, UTF-8 bytes go through unchanged.
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f || (is_key && i == 0 && c == '#')) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reverses escape_into. Gives nothing for a backslash at the end, an unknown escape letter or "\x"
// without two hex digits.
std::optional<std::string> unescape(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= field.size())
            return std::nullopt;
        switch (field[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 'x': {
            // Each digit has its own bounds check, so "\x4" at the end of a field gives low = -1
            // and fails, while "\x23" gives 2 * 16 + 3 = 35, a '#'.
            int high = i + 1 < field.size() ? hex_digit(field[i + 1]) : -1;
            int low = i + 2 < field.size() ? hex_digit(field[i + 2]) : -1;
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

std::optional<RegistryRecord> parse_line(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);  // edited with CR LF line ends
    if (line.empty() || line[0] == '#')
        return std::nullopt;
    size_t first = line.find('\t');
    if (first == std::string_view::npos)
        return std::nullopt;
    size_t second = line.find('\t', first + 1);
    if (second == std::string_view::npos || line.find('\t', second + 1) != std::string_view::npos)
        return std::nullopt;
    // For "K", tab, "a", tab, "1" the tabs are at 1 and 3, so the fields are substr(0, 1),
    // substr(2, 1) and substr(4).
    std::optional<std::string> key = unescape(line.substr(0, first));
    std::optional<std::string> name = unescape(line.substr(first + 1, second - first - 1));
    std::optional<std::string> value = unescape(line.substr(second + 1));
    if (!key || !name || !value)
        return std::nullopt;
    // The key is normalized only after unescaping; earlier, the backslashes of the escapes
    // themselves would turn into slashes.
    return RegistryRecord{normalized_key(*key), std::move(*name), std::move(*value)};
}

// Reads the whole store; an absent file is an empty store.
std::optional<std::string> read_store(const std::string &file)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Only ENOENT may count as empty: registry_file_write would otherwise replace a store it
    // merely failed to open.
    if (fd < 0)
        return errno == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
    std::string text;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MAX_STORE_SIZE;
    char buffer[16384];
    while (ok) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
            // The file can grow after fstat, so the limit is also held against the bytes really
            // read.
            ok = text.size() <= static_cast<size_t>(MAX_STORE_SIZE);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    close_descriptor(fd);
    if (!ok)
        return std::nullopt;
    return text;
}

bool make_directories(const std::string &dir)
{
    // Starts at 1 so that a leading '/' does not yield an empty part; "/a/b" makes "/a" at 2 and
    // "/a/b" at 4.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos < dir.size() && dir[pos] != '/')
            continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // mkdir also reports EEXIST for a plain file, so the final path is checked to be a directory.
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool replace_file(const std::string &file, const std::string &text)
{
    size_t slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_directories(file.substr(0, slash)))
        return false;
    // The temporary file lies beside the store because rename works only within one filesystem.
    std::string temp = file + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The data is flushed before the rename, so the store's name is not moved to contents that
    // have yet to reach the disk.
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    // The close comes first in the expression so that it also runs after a failed write.
    ok = close_descriptor(fd) && ok;
    ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

} // namespace

std::string user_registry_file()
{
    std::string base = user_config_directory();
    return base.empty() ? std::string() : base + "/corvalen/registry";
}

std::string machine_registry_file()
{
    return "/etc/corvalen/registry";
}

std::vector<RegistryRecord> parse_registry_text(std::string_view text)
{
    std::vector<RegistryRecord> records;
    // Maps the lowered key and name to a position in records. A duplicate changes only the value
    // there, so the first line's spelling and place stay.
    std::map<std::pair<std::string, std::string>, size_t> index;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line feed still counts; start then becomes text.size() + 1 and
        // ends the loop.
        if (end == std::string_view::npos)
            end = text.size();
        if (std::optional<RegistryRecord> record = parse_line(text.substr(start, end - start))) {
            // A value given twice: the later line holds.
            auto [it, added] = index.try_emplace({ascii_lower(record->key), ascii_lower(record->name)}, records.size());
            if (added)
                records.push_back(std::move(*record));
            else
                records[it->second].value = std::move(record->value);
        }
        start = end + 1;
    }
    return records;
}

std::string format_registry_text(const std::vector<RegistryRecord> &records)
{
    std::string text = HEADER;
    for (const RegistryRecord &r : records) {
        escape_into(text, normalized_key(r.key), true);
        text += '\t';
        escape_into(text, r.name, false);
        text += '\t';
        escape_into(text, r.value, false);
        text += '\n';
    }
    return text;
}

std::optional<std::string> registry_file_read(const std::string &file, std::string_view key, std::string_view name)
{
    if (file.empty())
        return std::nullopt;
    std::optional<std::string> text;
    {
        // The lock covers only the file access; parsing works on a private copy.
        std::lock_guard<std::mutex> guard(store_lock);
        text = read_store(file);
    }
    if (!text)
        return std::nullopt;
    std::string wanted_key = normalized_key(key);
    for (RegistryRecord &r : parse_registry_text(*text))
        if (same_name(r.key, wanted_key) && same_name(r.name, name))
            return std::move(r.value);
    return std::nullopt;
}

bool registry_file_write(const std::string &file, std::string_view key, std::string_view name,
                         std::string_view value)
{
    if (file.empty())
        return false;
    std::lock_guard<std::mutex> guard(store_lock);
    std::optional<std::string> text = read_store(file);
    if (!text)
        return false;
    std::vector<RegistryRecord> records = parse_registry_text(*text);
    std::string wanted_key = normalized_key(key);
    bool replaced = false;
    for (RegistryRecord &r : records) {
        if (same_name(r.key, wanted_key) && same_name(r.name, name)) {
            r.value = std::string(value);
            replaced = true;
            break;
        }
    }
    // A new record takes the caller's spelling of the name, while a replaced one keeps the stored
    // spelling.
    if (!replaced)
        records.push_back(RegistryRecord{wanted_key, std::string(name), std::string(value)});
    return replace_file(file, format_registry_text(records));
}

} // namespace vko::platform
