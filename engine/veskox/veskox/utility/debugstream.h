#pragma once

// The five log channels. Each stream cuts what it is given into lines and
// hands every finished line, with its channel name, to the console server.
// While there is no console server the text goes to stderr instead, so that
// nothing said during start-up or shutdown is lost.

#include "veskox/utility/criticalsection.h"

#include <cstddef>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

namespace vko {

template <class C> class BasicDebugBuf : public std::basic_streambuf<C> {
public:
    using int_type = typename std::basic_streambuf<C>::int_type;
    using traits_type = typename std::basic_streambuf<C>::traits_type;

    // A target stream, when given, receives the text instead of the console
    // server.
    explicit BasicDebugBuf(const char *channel, std::basic_ostream<C> *target = nullptr);
    ~BasicDebugBuf() override;

    const std::string &channel() const { return _channel; }
    // Returns once no hand-over that started before the call is running.
    void wait_for_writers();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const C *s, std::streamsize n) override;
    // The put area is the first n - 2 characters: the last two leave room for
    // the character that overflowed and a terminating zero.
    std::basic_streambuf<C> *setbuf(C *p, std::streamsize n) override;
    int sync() override;

private:
    void emit(const C *text, size_t length);
    void emit_put_area();

    std::string _channel;
    std::basic_ostream<C> *_target;
    CriticalSection _lock;
};

template <class C> class BasicDebugStream : public std::basic_iostream<C> {
public:
    static constexpr std::streamsize BUFFER_SIZE = 1024;

    explicit BasicDebugStream(const char *channel, std::basic_ostream<C> *target = nullptr)
        : std::basic_iostream<C>(nullptr), _buf(channel, target)
    {
        this->init(&_buf);
        _buf.pubsetbuf(_array, BUFFER_SIZE);
    }

    BasicDebugBuf<C> &buffer() { return _buf; }

private:
    BasicDebugBuf<C> _buf;
    C _array[BUFFER_SIZE];
};

extern template class BasicDebugBuf<char>;

// Built before any other static object, so that static initialisers may log.
extern BasicDebugStream<char> INF;
extern BasicDebugStream<char> ECH;
extern BasicDebugStream<char> WRN;
extern BasicDebugStream<char> ERR;
extern BasicDebugStream<char> NUL;

// Takes a finished line of a channel; false when nobody took it, and the
// line goes to standard error.
using DebugLineReceiver = bool (*)(const std::string &channel, const std::string &line);
// The console server's way in: set once it exists, and it answers false
// once it is gone.
void set_debug_line_receiver(DebugLineReceiver receiver);

// Waits for the hand-overs running on every channel; a console server that
// has withdrawn itself calls it so that no writer still holds it.
void wait_for_log_writers();

} // namespace vko
