#include "veskox/config/subversion.h"

#include "veskox/config/workingcopyfiles.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include "platform/process.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace vko {

namespace {

constexpr const char TARGETS_FILE[] = "temporary_path_list.txt";

// The client reads its arguments, its targets file and its messages in the
// locale's encoding, and the engine's paths are UTF-8; its own texts come
// out in English, the form the answers are read in.
const std::vector<std::string> CLIENT_ENVIRONMENT = {"LC_ALL=C.UTF-8"};

// The warnings of a lock that another working copy holds, and the error
// that closes them: the lock is not ours, which is an answer, not a failure.
constexpr const char ALREADY_LOCKED[] = "svn: warning: W160035: ";
constexpr const char LOCKS_NOT_OBTAINED[] = "svn: E200009: ";
// The line that closes a status the repository was asked for; alone, the
// path has nothing to report.
constexpr const char STATUS_AGAINST[] = "Status against revision:";
// What each of the first seven columns of a status line may hold: item,
// properties, working-copy lock, history, switched, lock, tree conflict.
constexpr const char *STATUS_COLUMNS[] = {" ACDIMRX?!~", " CM", " L", " +", " SX", " KOTB", " C"};
constexpr const char REVISION_LABEL[] = "Revision:";
constexpr const char URL_LABEL[] = "URL: ";

// A path with an '@' would lose what follows it as a peg revision; a final
// '@' (an empty peg) keeps it whole.
std::string client_path(const std::string &path)
{
    return path.find('@') != std::string::npos ? path + "@" : path;
}

// An argument beginning with '-' would be read as an option: a relative
// path gets "./" in front, which names the same file.
std::string argument_path(const std::string &path)
{
    return client_path(!path.empty() && path[0] == '-' ? "./" + path : path);
}

// Builds the argument vector and the text of a command side by side.
class Command {
public:
    explicit Command(const std::string &client) : _line{{client}, client} {}

    // Literal text of the command; its blank-separated words are arguments.
    Command &words(const char *text)
    {
        _line.text += text;
        for (const char *at = text; *at != '\0';) {
            const size_t length = std::strcspn(at, " ");
            if (length > 0)
                _line.argv.emplace_back(at, length);
            at += length + (at[length] == ' ' ? 1 : 0);
        }
        return *this;
    }
    Command &quoted(const std::string &argument, bool is_path)
    {
        _line.text += "\"" + argument + "\"";
        _line.argv.push_back(is_path ? argument_path(argument) : argument);
        return *this;
    }
    Command &paths(const PathList &paths)
    {
        for (const std::string &path : paths)
            quoted(path, true).words(" ");
        return *this;
    }
    Command &targets(const PathList &paths)
    {
        return words("--targets ").quoted(write_targets_file(paths), false).words(" ");
    }
    const CommandLine &line() const { return _line; }

private:
    CommandLine _line;
};

[[noreturn]] void unexpected(const CommandLine &command, const std::string &what)
{
    throw ErrorWithCStack("Unexpected output of " + command.text + ": " + what);
}

// The non-empty lines of a captured output (a carriage return stays).
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    split_string(lines, text, "\n", false);
    return lines;
}

// The columns a status line begins with, as far as it reaches, hold what
// the client may show there.
bool is_status_line(const std::string &line)
{
    const size_t columns = std::min(line.size(), std::size(STATUS_COLUMNS));
    for (size_t i = 0; i < columns; ++i) {
        if (line[i] == '\0' || std::strchr(STATUS_COLUMNS[i], line[i]) == nullptr)
            return false;
    }
    return true;
}

// Runs `status` for one path, raising, echoes the client's texts and hands
// the output to the test once its form is known. Only the columns are
// read, so any client that answers with them serves; nothing at all is a
// path without news.
template <class Test> bool status_of(const std::string &client, const char *words, const std::string &path, Test &&test)
{
    Command command(client);
    command.words(words).quoted(path, true);
    std::string out, err;
    execute_command(command.line(), &out, &err, true);
    INF << out << std::endl;
    if (!err.empty())
        ERR << err << std::endl;
    const std::vector<std::string> lines = lines_of(out);
    if (!lines.empty() && !is_status_line(lines.front()) && lines.front().rfind(STATUS_AGAINST, 0) != 0)
        unexpected(command.line(), lines.front());
    return test(out);
}

// The rest of the first line beginning with the label, trimmed; false
// when no line does.
bool labelled_line(const std::string &out, const char *label, std::string &value)
{
    for (const std::string &line : lines_of(out)) {
        if (line.rfind(label, 0) == 0) {
            value = trim(line.substr(std::strlen(label)));
            return true;
        }
    }
    return false;
}

// The lock command's errors say only that another working copy holds a lock.
bool only_foreign_locks(const std::string &err)
{
    bool any = false;
    for (const std::string &line : lines_of(err)) {
        if (line.rfind(ALREADY_LOCKED, 0) == 0)
            any = true;
        else if (line.rfind(LOCKS_NOT_OBTAINED, 0) != 0)
            return false;
    }
    return any;
}

bool all_digits(const std::string &text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

int execute_command(const CommandLine &command, std::string *out, std::string *err, bool raise)
{
    INF << command.text << std::endl;
    platform::ProcessOptions options;
    options.extra_env = CLIENT_ENVIRONMENT;
    const auto sink = [](std::string *text) {
        return platform::OutputSink([text](const char *data, size_t size) {
            if (text != nullptr)
                text->append(data, size);
        });
    };
    const int code = platform::run_capture(command.argv, options, sink(out), sink(err)).exit_code;
    if (raise && code != 0)
        throw ErrorWithCStack("Failure executing " + command.text);
    return code;
}

std::string quoted_list(const PathList &paths)
{
    std::string text;
    for (const std::string &path : paths)
        text += "\"" + path + "\" ";
    return text;
}

std::string write_targets_file(const PathList &paths)
{
    std::string text;
    for (const std::string &path : paths) {
        if (path.find_first_of("\r\n") != std::string::npos)
            throw ErrorWithCStack("Path with a line break cannot be handed to version control: " + path);
        text += client_path(path) + "\r\n";
    }
    VirtualFileSystem *files = VirtualFileSystem::instance();
    if (files == nullptr)
        throw ErrorWithCStack(std::string("No file system for ") + TARGETS_FILE);
    Archive out = files->open(TARGETS_FILE, "w", std::string(), 0);
    if (!Archive::valid(out))
        throw ErrorWithCStack(std::string("Cannot write ") + TARGETS_FILE);
    out.checked_write(text.data(), static_cast<uint32_t>(text.size()));
    out.close();
    const std::string path = files->system_path(TARGETS_FILE);
    if (path.empty())
        throw ErrorWithCStack(std::string("No operating-system path for ") + TARGETS_FILE);
    return path;
}

bool valid_revision(const std::string &revision)
{
    if (all_digits(revision))
        return revision.size() <= 10;
    std::string upper = revision;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return upper == "HEAD" || upper == "BASE" || upper == "COMMITTED" || upper == "PREV";
}

Subversion::Subversion(std::string client) : _client(std::move(client)) {}

int Subversion::lock(const PathList &paths)
{
    Command command(_client);
    command.words(" lock --non-interactive ").paths(paths);
    std::string err;
    const int code = execute_command(command.line(), nullptr, &err, false);
    // Another working copy holding the lock is what is_locked answers.
    if (code != 0 && !only_foreign_locks(err))
        throw ErrorWithCStack("Failure executing " + command.line().text);
    return 0;
}

bool Subversion::is_locked(const PathList &paths)
{
    for (const std::string &path : paths) {
        // The lock column: 'K' for a lock held here that the repository
        // still knows ('B' broken, 'T' stolen, 'O' another working copy's).
        const bool locked = status_of(_client, " status -u ", path,
                                      [](const std::string &out) { return out.size() >= 6 && out[5] == 'K'; });
        if (!locked)
            return false;
    }
    return true;
}

bool Subversion::is_conflicted(const PathList &paths)
{
    for (const std::string &path : paths) {
        const bool conflicted = status_of(_client, " status ", path,
                                          [](const std::string &out) { return !out.empty() && out[0] == 'C'; });
        if (!conflicted)
            return false;
    }
    return true;
}

int Subversion::unlock(const PathList &paths)
{
    return execute_command(Command(_client).words(" unlock --non-interactive ").paths(paths).line(), nullptr, nullptr,
                           true);
}

int Subversion::update(const PathList &paths)
{
    return execute_command(Command(_client).words(" update --non-interactive ").paths(paths).line(), nullptr, nullptr,
                           true);
}

int Subversion::commit(const PathList &paths, const std::string &message)
{
    // --force-log: a message that names a file or looks like an option is
    // still the message.
    Command command(_client);
    command.words(" commit --no-unlock --non-interactive -N --force-log -m ").quoted(message, false).words(" ");
    return execute_command(command.targets(paths).line(), nullptr, nullptr, true);
}

int Subversion::revert(const PathList &paths)
{
    return execute_command(Command(_client).words(" revert ").targets(paths).line(), nullptr, nullptr, true);
}

int Subversion::add(const PathList &paths)
{
    // --force: a path added before (a commit that failed later) is no error.
    return execute_command(Command(_client).words(" add -N --force ").targets(paths).line(), nullptr, nullptr, true);
}

int Subversion::remove(const PathList &paths)
{
    return execute_command(Command(_client).words(" remove --non-interactive ").targets(paths).line(), nullptr,
                           nullptr, true);
}

int Subversion::resolve_using_mine(const PathList &paths)
{
    // The client keeps the local version of a conflicted file as
    // "<file>.mine"; it goes back over the file before the conflict is
    // marked resolved. A missing copy leaves the file as it is.
    DiskFileSystem disk("");
    for (const std::string &path : paths) {
        INF << "xcopy /Y \"" << path << ".mine\" \"" << path << "\"" << std::endl;
        copy_file(disk, path + ".mine", path);
    }
    return execute_command(Command(_client).words(" resolved ").paths(paths).line(), nullptr, nullptr, true);
}

std::string Subversion::revision(const std::string &path)
{
    Command command(_client);
    command.words(" info ").quoted(path, true);
    std::string out, err;
    if (execute_command(command.line(), &out, &err, false) != 0)
        return std::string();
    INF << out << std::endl;
    if (!err.empty())
        ERR << err << std::endl;
    // The label opens its line: a path holding "Revision:" is no answer.
    std::string revision;
    if (!labelled_line(out, REVISION_LABEL, revision))
        return std::string();
    if (!all_digits(revision)) {
        ERR << "Unexpected output of " << command.line().text << ": Revision: " << revision << std::endl;
        return std::string();
    }
    return revision;
}

std::string Subversion::log(const std::string &path, const std::string &from, const std::string &to)
{
    Command command(_client);
    command.words(" log ").quoted(path, true).words(" --revision ");
    if (!valid_revision(from) || !valid_revision(to)) {
        ERR << "Invalid revision range " << from << ":" << to << " for " << command.line().text << std::endl;
        return std::string();
    }
    command.words((from + ":" + to).c_str());
    std::string out;
    return execute_command(command.line(), &out, nullptr, false) == 0 ? out : std::string();
}

bool Subversion::is_versioned(const std::string &path)
{
    Command command(_client);
    command.words(" info ").quoted(path, true);
    std::string err;
    return execute_command(command.line(), nullptr, &err, false) == 0 && err.empty();
}

std::string Subversion::url(const std::string &path)
{
    Command command(_client);
    command.words(" info ").quoted(path, true);
    std::string out;
    execute_command(command.line(), &out, nullptr, true);
    std::string answer;
    if (!labelled_line(out, URL_LABEL, answer) || answer.empty())
        throw ErrorWithCStack("Failure retrieving url for " + path);
    return answer;
}

} // namespace vko
