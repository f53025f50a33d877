#pragma once

// What every pass of one data compile shares: the options, a file system
// on the start directory, the report of what was written
// ("compile_report.xml" at the root, CRLF lines), the stored and the
// current format versions, and the count of sources that failed.
//
// The passes run on worker threads: the session is read only to them but
// for the report, written one whole entry at a time under its lock, and the
// failure count.

#include "datacompiler/compileversions.h"
#include "settings/datacompilersettings.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace vko {
class FileSystem;
}

class DataCompileSession {
public:
    // Mounts the start directory, opens (and so empties) the report, reads
    // the stored versions of the target and logs a line for each kind
    // whose version changed.
    DataCompileSession(const DataCompilerSettings &options, const std::string &start_directory);
    // Writes the version file when the run finished and no file patterns
    // narrowed it; a kind whose pass was off keeps its stored version.
    ~DataCompileSession();
    DataCompileSession(const DataCompileSession &) = delete;
    DataCompileSession &operator=(const DataCompileSession &) = delete;

    const DataCompilerSettings &options() const { return _options; }
    vko::FileSystem &file_system() const;
    // The disk under it: file times need no search through the mounts, and
    // a run that finds everything current asks little else.
    vko::FileSystem &disk() const;
    // The progress channel, "INF".
    std::ostream &log() const;
    // One whole line, so that the lines of several workers never mix.
    void log_line(const std::string &text) const;

    void lock_report();
    // Raises "attempt to unlock report that is not locked" when it is not.
    void unlock_report();
    // Under the lock: "\t<target path=...>", a source line each, "\t</target>".
    void write_report_entry(const std::string &target, const std::vector<std::string> &sources);
    // A report line as it stands, CRLF added; the caller holds the lock.
    void write_report_line(const std::string &text);

    // The target's byte order differs from the host's.
    bool byte_swap() const;
    // Forced by the options, or the kind's version changed.
    bool is_forced(CompileVersions::Kind kind) const;
    int32_t target_platform() const { return _options.target_platform; }
    // compiled\<target>\compile_version.xml
    std::string version_file_path() const;

    const CompileVersions &stored() const { return _stored; }
    const CompileVersions &current() const { return _current; }

    // A source the passes could not compile that does not end the run.
    void add_failed_file();
    uint32_t failed_files() const;

    void set_finished() { _finished = true; }
    bool finished() const { return _finished; }

    // "win32", "x360", "ps3", or empty for any other index.
    static const char *platform_name(int32_t platform);

    struct State;

private:
    const DataCompilerSettings &_options;
    CompileVersions _stored;
    CompileVersions _current;
    bool _finished = false;
    std::unique_ptr<State> _state;
};

// Holds the report's lock for a scope.
class ReportLock {
public:
    explicit ReportLock(DataCompileSession &session) : _session(session) { _session.lock_report(); }
    ~ReportLock() { _session.unlock_report(); }
    ReportLock(const ReportLock &) = delete;
    ReportLock &operator=(const ReportLock &) = delete;

private:
    DataCompileSession &_session;
};
