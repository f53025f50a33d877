#include "veskox/utility/configfile.h"

#include "veskox/utility/criticalsection.h"
#include "veskox/utility/text.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/system.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace vko {

namespace {

const char *const SETTINGS_FILE = "veskox.cfg";
// Settings are a few lines; anything larger is not a settings file.
constexpr size_t MAX_SETTINGS_SIZE = 1024 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_line_end(char c) { return c == '\r' || c == '\n'; }

bool starts_key(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == ':' || c == '_';
}

// Names, keys and values are one word: lower case, cut at the first blank.
std::string word(std::string_view text)
{
    return platform::ascii_lower(text.substr(0, std::find_if(text.begin(), text.end(), is_blank) - text.begin()));
}

// A value as its whole line gives it, for the few settings that are lists:
// lower case, up to a '#', without the blanks at its ends.
std::string line_text(std::string_view text)
{
    text = text.substr(0, text.find('#'));
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return platform::ascii_lower(text);
}

// Tabs, line and page breaks are the only control characters of a text.
bool is_text(std::string_view text)
{
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 && (u < '\t' || u > '\r');
    });
}

// The first read runs before main, with nothing else to report to: the
// reason goes straight to standard error, in one line.
void refuse(const std::string &path, const std::string &reason)
{
    const std::string line = "[ConfigFile] " + path + " " + reason + ", using the defaults\n";
    platform::write_standard_error(line.data(), line.size());
}

// The text of the settings file, or nothing when it is missing or is not a
// settings file at all.
std::string read_settings_text(const std::string &path)
{
    std::string text;
    int error = 0;
    switch (platform::read_small_file(path, MAX_SETTINGS_SIZE, text, error)) {
    case platform::SmallFileResult::READ:
        if (is_text(text))
            return text;
        refuse(path, "is not a text file");
        return std::string();
    case platform::SmallFileResult::MISSING:
        return std::string();
    case platform::SmallFileResult::NOT_REGULAR:
        refuse(path, "is not a regular file");
        return std::string();
    case platform::SmallFileResult::TOO_LARGE:
        refuse(path, "is larger than " + std::to_string(MAX_SETTINGS_SIZE / 1024 / 1024) + " MB");
        return std::string();
    case platform::SmallFileResult::FAILED:
        refuse(path, "cannot be read (" + platform::error_text(error) + ")");
        return std::string();
    }
    return std::string();
}

std::vector<std::string> process_arguments()
{
    // Zero-separated; empty arguments cannot be a switch, so they may go.
    std::vector<std::string> arguments;
    std::string command_line;
    platform::read_small_file("/proc/self/cmdline", size_t(1) << 30, command_line);
    split_string(arguments, command_line, std::string(1, '\0'), false);
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return arguments;
}

// The first request comes from a static initialiser, so the lock is made on
// first use, and never destroyed in case a static destructor asks last.
CriticalSection &table_lock()
{
    static CriticalSection *lock = new CriticalSection;
    return *lock;
}

ConfigFile *process_table = nullptr;

ConfigFile *read_table(const std::string &path, const std::vector<std::string> &arguments)
{
    return new ConfigFile(read_settings_text(path), ConfigFile::platform_section(arguments));
}

// Runs the lookup under the lock, so that a concurrent destroy cannot pull the
// table away during it.
bool lookup(const std::string &key, std::string &out, bool whole_line = false)
{
    ScopedCriticalSection lock(table_lock());
    if (!process_table)
        process_table = read_table(SETTINGS_FILE, process_arguments());
    return whole_line ? process_table->find_text(platform::ascii_lower(key), out)
                      : process_table->find(platform::ascii_lower(key), out);
}

enum class State { BEFORE_FIRST_SECTION, SECTION_NAME, EXPECTING_KEY, KEY, BEFORE_VALUE, VALUE, COMMENT };

} // namespace

ConfigFile::ConfigFile(std::string_view text, const std::string &platform_section)
{
    text = text.substr(0, text.find('\0'));

    State state = State::BEFORE_FIRST_SECTION;
    State after_comment = state;
    std::string section;
    std::string key;
    size_t start = 0;

    auto store_value = [&](size_t end) {
        if (section == "all" || section == platform_section) {
            _entries[key] = word(text.substr(start, end - start));
            _texts[key] = line_text(text.substr(start, end - start));
        }
        state = State::EXPECTING_KEY;
    };

    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool last = i + 1 == text.size();
        switch (state) {
        case State::BEFORE_FIRST_SECTION:
        case State::EXPECTING_KEY:
            if (c == '[') {
                start = i + 1;
                state = State::SECTION_NAME;
            } else if (c == '#') {
                after_comment = state;
                state = State::COMMENT;
            } else if (state == State::EXPECTING_KEY && starts_key(c)) {
                start = i;
                state = State::KEY;
            }
            break;
        case State::SECTION_NAME:
            if (c == ']') {
                section = word(text.substr(start, i - start));
                state = State::EXPECTING_KEY;
            }
            break;
        case State::KEY:
            if (c == '=') {
                key = word(text.substr(start, i - start));
                state = State::BEFORE_VALUE;
            }
            break;
        case State::BEFORE_VALUE:
            if (is_line_end(c)) {
                state = State::EXPECTING_KEY;
            } else if (c != ' ' && c != '\t') {
                start = i;
                state = State::VALUE;
                // A one-character value that ends the text is still a value.
                if (last)
                    store_value(i + 1);
            }
            break;
        case State::VALUE:
            if (is_line_end(c))
                store_value(i);
            else if (last)
                store_value(i + 1);
            break;
        case State::COMMENT:
            if (is_line_end(c))
                state = after_comment;
            break;
        }
    }
}

bool ConfigFile::find(const std::string &key, std::string &out) const
{
    auto it = _entries.find(key);
    if (it == _entries.end())
        return false;
    out = it->second;
    return true;
}

bool ConfigFile::find_text(const std::string &key, std::string &out) const
{
    auto it = _texts.find(key);
    if (it == _texts.end())
        return false;
    out = it->second;
    return true;
}

std::string ConfigFile::platform_section(const std::vector<std::string> &arguments)
{
    // Whole arguments: "-ews" must not match "-ewsext" or a path that
    // happens to contain it.
    auto given = [&](const char *option) {
        return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
    };
    if (given("-ewsext"))
        return "ewsext";
    if (given("-ews"))
        return "editor";
    return "win32";
}

std::string ConfigFile::get_string(const std::string &key)
{
    std::string value;
    lookup(key, value);
    return value;
}

bool ConfigFile::try_get_string(const std::string &key, std::string &out)
{
    out.clear();
    return lookup(key, out);
}

bool ConfigFile::try_get_text(const std::string &key, std::string &out)
{
    out.clear();
    return lookup(key, out, true);
}

bool ConfigFile::get_bool(const std::string &key, bool default_value)
{
    std::string value;
    if (!lookup(key, value))
        return default_value;
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    return default_value;
}

int ConfigFile::get_int(const std::string &key, int default_value)
{
    std::string value;
    if (!lookup(key, value))
        return default_value;
    // As atoi reads it, but a number out of range is clamped instead of
    // being undefined.
    const long long number = std::strtoll(value.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(number, INT_MIN, INT_MAX));
}

void ConfigFile::load(const std::string &path, const std::vector<std::string> &arguments)
{
    ConfigFile *table = read_table(path, arguments);
    ScopedCriticalSection lock(table_lock());
    delete process_table;
    process_table = table;
}

void ConfigFile::destroy()
{
    ScopedCriticalSection lock(table_lock());
    delete process_table;
    process_table = nullptr;
}

} // namespace vko
