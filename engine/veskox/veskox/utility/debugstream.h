#pragma once

// The five log channels. Each finished line goes to the console server.
// (Placeholder implementation; the real line buffering lands with the log
// channel work.)

#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

namespace vko {

template <class C> class BasicDebugBuf : public std::basic_streambuf<C> {
public:
    explicit BasicDebugBuf(const char *channel, std::basic_ostream<C> *target = nullptr)
        : _channel(channel), _target(target) {}

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const C *s, std::streamsize n) override;

private:
    std::string _channel;
    std::basic_ostream<C> *_target;
};

template <class C> class BasicDebugStream : public std::basic_iostream<C> {
public:
    explicit BasicDebugStream(const char *channel, std::basic_ostream<C> *target = nullptr)
        : std::basic_iostream<C>(nullptr), _buf(channel, target) { this->init(&_buf); }

private:
    BasicDebugBuf<C> _buf;
};

extern BasicDebugStream<char> INF;
extern BasicDebugStream<char> ECH;
extern BasicDebugStream<char> WRN;
extern BasicDebugStream<char> ERR;
extern BasicDebugStream<char> NUL;

} // namespace vko
