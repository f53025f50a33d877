/*
 * Appends one XML line for each reported open or boundary while a log is open. The log calls test
 * the open flag without the lock first, then again under it, since the log may close while they
 * wait. A pause keeps the lock until its resume: other threads wait, while the pausing thread can
 * enter again and is turned away by _enabled.
 */
#include "veskox/files/fileaccesslogger.h"

#include "veskox/utility/path.h"
#include "veskox/utility/text.h"

#include <cstring>

namespace vko {

namespace {

// Counts the lock entries this thread's pauses still hold, so a thread never leaves a lock another
// one entered.
thread_local int pause_depth = 0;

} // namespace

FileAccessLogger::FileAccessLogger()
{
    publish_instance();
}

FileAccessLogger::~FileAccessLogger()
{
    close();
}

void FileAccessLogger::open(const std::string &path)
{
    close();
    ScopedCriticalSection lock(_lock);
    _stream.clear();
    // Set before the stream opens, as a buffer given later may be ignored.
    _stream.rdbuf()->pubsetbuf(_buffer, sizeof _buffer);
    _stream.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    _enabled = true;
    _open.store(true, std::memory_order_release);
}

void FileAccessLogger::close()
{
    if (!is_open())
        return;
    ScopedCriticalSection lock(_lock);
    _stream.flush();
    _stream.close();
    _open.store(false, std::memory_order_release);
}

void FileAccessLogger::write_line(const std::string &line)
{
    // The caller must hold _lock, or lines of two threads could mix.
    _stream << line;
    _stream.flush();
}

void FileAccessLogger::log_open(const std::string &path, const std::string &flags, bool succeeded)
{
    if (!is_open())
        return;
    ScopedCriticalSection lock(_lock);
    if (!_enabled || !is_open())
        return;
    write_line("   <open path=\"" + xml_escaped(to_native_path(path, false, false)) + "\" flags=\"" + xml_escaped(flags) +
               (succeeded ? "\" />\n" : "\" failed=\"true\" />\n"));
}

void FileAccessLogger::log_boundary(const std::string &type, const std::string &name)
{
    if (!is_open())
        return;
    ScopedCriticalSection lock(_lock);
    // _enabled is not asked, so the pausing thread can still write boundaries.
    if (!is_open())
        return;
    write_line("   <boundary type=\"" + xml_escaped(type) + "\" name=\"" + xml_escaped(name) + "\"/>\n");
}

void FileAccessLogger::report_open(const std::string &path, const std::string &flags, bool succeeded)
{
    if (FileAccessLogger *logger = instance())
        logger->log_open(path, flags, succeeded);
}

void FileAccessLogger::pause()
{
    FileAccessLogger *logger = instance();
    if (!logger || !logger->is_open())
        return;
    logger->_lock.enter();
    logger->_enabled = false;
    ++pause_depth;
}

void FileAccessLogger::resume()
{
    FileAccessLogger *logger = instance();
    if (!logger || pause_depth == 0)
        return;
    // With two nested pauses the first resume only goes from 2 to 1; the second reaches 0 and
    // turns logging on before the waiting threads get the lock.
    if (--pause_depth == 0)
        logger->_enabled = true;
    logger->_lock.leave();
}

} // namespace vko
