#pragma once

// Records which files the program opens, in order, one XML element per line
// of "_file_access_log.xml", flushed at once so the log is complete up to a
// crash. Lines are written only while a log file is open. Texts are escaped,
// so every line is well-formed XML; an open that failed is marked so.

#include "veskox/utility/criticalsection.h"
#include "veskox/utility/singleton.h"

#include <atomic>
#include <fstream>
#include <string>

namespace vko {

class FileAccessLogger : public Singleton<FileAccessLogger> {
public:
    FileAccessLogger();
    ~FileAccessLogger() override;

    // Closes an open log first. Logging is on afterwards even when the file
    // could not be opened (the lines are then lost).
    void open(const std::string &path);
    void close();
    bool is_open() const { return _open.load(std::memory_order_acquire); }

    // `   <open path="data\units\x.xml" flags="r" />`, the path in the
    // engine's matching form; a failed open adds failed="true".
    void log_open(const std::string &path, const std::string &flags, bool succeeded = true);
    // `   <boundary type="level" name="x"/>`
    void log_boundary(const std::string &type, const std::string &name);

    // log_open on the logger, when there is one.
    static void report_open(const std::string &path, const std::string &flags, bool succeeded);

    // Opens between pause and resume on this thread are not logged, and other
    // threads wait to log until resume. Pairs nest; resume without a pause on
    // this thread does nothing.
    static void pause();
    static void resume();

private:
    void write_line(const std::string &line);

    std::ofstream _stream;
    char _buffer[10240];
    std::atomic<bool> _open{false};
    bool _enabled = false;
    CriticalSection _lock;
};

} // namespace vko
