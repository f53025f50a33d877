#pragma once

// A version-control client that runs nothing: it lists the operations it is
// asked for ("revert /a /b"), fails the ones a test names, as a failing
// command does, and gives the yes-or-no answers a test sets per call.

#include "veskox/config/versioncontrolsystem.h"
#include "veskox/utility/error.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vko::testing {

class FakeVersionControl : public VersionControlSystemInterface {
public:
    // Shared with the test after the client is handed to the singleton.
    struct Record {
        std::vector<std::string> calls;
        std::set<std::string> failing;
        // Answers of is_locked (else true), is_conflicted (else false) and
        // is_versioned (else true), by call text.
        std::map<std::string, bool> answers;
    };

    explicit FakeVersionControl(Record &record) : _record(record) {}

    int lock(const PathList &paths) override { return run("lock", paths); }
    bool is_locked(const PathList &paths) override { return answer("is_locked", paths, true); }
    bool is_conflicted(const PathList &paths) override { return answer("is_conflicted", paths, false); }
    int unlock(const PathList &paths) override { return run("unlock", paths); }
    int update(const PathList &paths) override { return run("update", paths); }
    int commit(const PathList &paths, const std::string &message) override
    {
        return run("commit \"" + message + "\"", paths);
    }
    int revert(const PathList &paths) override { return run("revert", paths); }
    int add(const PathList &paths) override { return run("add", paths); }
    int remove(const PathList &paths) override { return run("remove", paths); }
    int resolve_using_mine(const PathList &paths) override { return run("resolve_using_mine", paths); }
    std::string revision(const std::string &path) override { return run("revision", {path}) == 0 ? "1" : ""; }
    std::string log(const std::string &path, const std::string &from, const std::string &to) override
    {
        run("log " + from + ":" + to, {path});
        return std::string();
    }
    bool is_versioned(const std::string &path) override { return answer("is_versioned", {path}, true); }
    std::string url(const std::string &path) override
    {
        run("url", {path});
        return "file:///repository/" + path;
    }

private:
    bool answer(const std::string &operation, const PathList &paths, bool otherwise)
    {
        run(operation, paths);
        const auto set = _record.answers.find(_record.calls.back());
        return set != _record.answers.end() ? set->second : otherwise;
    }

    int run(const std::string &operation, const PathList &paths)
    {
        std::string call = operation;
        for (const std::string &path : paths)
            call += " " + path;
        _record.calls.push_back(call);
        const std::string name = operation.substr(0, operation.find(' '));
        if (_record.failing.count(name) != 0)
            throw ErrorWithCStack("Failure executing " + call);
        return 0;
    }

    Record &_record;
};

} // namespace vko::testing
