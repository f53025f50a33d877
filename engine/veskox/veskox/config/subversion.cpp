#include "veskox/config/subversion.h"

#include "veskox/utility/process.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace vko {

namespace {

struct Answer {
    int code;
    std::string out;
};

Answer run(const std::string &client, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), client);
    std::ostringstream out;
    const int code = run_process_capture(arguments, &out, nullptr);
    return {code, out.str()};
}

// The value of the "Name: value" line of an info answer; empty when absent.
std::string info_field(const std::string &answer, const std::string &name)
{
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(name, 0) == 0)
            return line.substr(name.size());
    }
    return std::string();
}

[[noreturn]] void not_available(const char *operation)
{
    throw std::runtime_error(std::string("[Subversion] ") + operation + " is not available");
}

} // namespace

bool valid_revision(const std::string &revision)
{
    if (revision.empty())
        return false;
    if (std::all_of(revision.begin(), revision.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return true;
    std::string upper(revision);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return upper == "HEAD" || upper == "BASE" || upper == "COMMITTED" || upper == "PREV";
}

Subversion::Subversion(std::string client) : _client(std::move(client)) {}

int Subversion::lock(const PathList &) { not_available("lock"); }
bool Subversion::is_locked(const PathList &) { not_available("all_locked"); }
bool Subversion::is_conflicted(const PathList &) { not_available("all_conflicted"); }
int Subversion::unlock(const PathList &) { not_available("unlock"); }
int Subversion::update(const PathList &) { not_available("update"); }
int Subversion::commit(const PathList &, const std::string &) { not_available("commit"); }
int Subversion::revert(const PathList &) { not_available("revert"); }
int Subversion::add(const PathList &) { not_available("add"); }
int Subversion::remove(const PathList &) { not_available("remove"); }
int Subversion::resolve_using_mine(const PathList &) { not_available("resolve"); }

std::string Subversion::revision(const std::string &path)
{
    const Answer answer = run(_client, {"info", "--non-interactive", "--", path});
    if (answer.code != 0)
        throw std::runtime_error("Failure retrieving revision for " + path);
    return info_field(answer.out, "Revision: ");
}

std::string Subversion::log(const std::string &path, const std::string &from, const std::string &to)
{
    if (!valid_revision(from) || !valid_revision(to))
        throw std::runtime_error("Invalid revision range " + from + ":" + to);
    const Answer answer = run(_client, {"log", "--non-interactive", "--revision", from + ":" + to, "--", path});
    if (answer.code != 0)
        throw std::runtime_error("Failure retrieving log for " + path);
    return answer.out;
}

bool Subversion::is_versioned(const std::string &path)
{
    return run(_client, {"info", "--non-interactive", "--", path}).code == 0;
}

std::string Subversion::url(const std::string &path)
{
    const Answer answer = run(_client, {"info", "--non-interactive", "--", path});
    if (answer.code != 0)
        throw std::runtime_error("Failure retrieving url for " + path);
    return info_field(answer.out, "URL: ");
}

} // namespace vko
