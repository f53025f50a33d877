#include "veskox/files/fileaccesslogger.h"

#include "veskox/utility/path.h"
#include "veskox/utility/text.h"

#include <cstring>

namespace vko {

namespace {

thread_local int pause_depth = 0;

// Entities for markup characters; characters XML cannot hold and bytes
// that are not UTF-8 become U+FFFD, so a line always parses.
std::string escaped(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const char *p = text.c_str();
    const char *end = p + text.size();
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '&': out += "&amp;"; ++p; continue;
        case '<': out += "&lt;"; ++p; continue;
        case '>': out += "&gt;"; ++p; continue;
        case '"': out += "&quot;"; ++p; continue;
        case '\'': out += "&apos;"; ++p; continue;
        case '\t': out += "&#9;"; ++p; continue;
        case '\n': out += "&#10;"; ++p; continue;
        case '\r': out += "&#13;"; ++p; continue;
        default: break;
        }
        if (c < 0x20) {
            out += "&#xFFFD;";
            ++p;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
        } else {
            int32_t code_point = 0;
            const char *next = nullptr;
            try {
                next = utf8_decode_next(p, code_point);
            } catch (...) {
                next = nullptr;
            }
            if (!next || next > end || code_point == 0xFFFE || code_point == 0xFFFF ||
                (code_point >= 0xD800 && code_point <= 0xDFFF)) {
                out += "&#xFFFD;";
                ++p;
            } else {
                out.append(p, next);
                p = next;
            }
        }
    }
    return out;
}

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
    write_line("   <open path=\"" + escaped(to_native_path(path, false, false)) + "\" flags=\"" + escaped(flags) +
               (succeeded ? "\" />\n" : "\" failed=\"true\" />\n"));
}

void FileAccessLogger::log_boundary(const std::string &type, const std::string &name)
{
    if (!is_open())
        return;
    ScopedCriticalSection lock(_lock);
    if (!is_open())
        return;
    write_line("   <boundary type=\"" + escaped(type) + "\" name=\"" + escaped(name) + "\"/>\n");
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
    if (--pause_depth == 0)
        logger->_enabled = true;
    logger->_lock.leave();
}

} // namespace vko
