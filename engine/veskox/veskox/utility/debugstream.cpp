#include "veskox/utility/debugstream.h"

#include <atomic>
#include <cstdio>

namespace vko {

namespace {
// Set by the console server, which sits above this folder; read on every
// line of every thread.
std::atomic<DebugLineReceiver> line_receiver{nullptr};
} // namespace

void set_debug_line_receiver(DebugLineReceiver receiver) { line_receiver.store(receiver); }

template <class C>
BasicDebugBuf<C>::BasicDebugBuf(const char *channel, std::basic_ostream<C> *target)
    : _channel(channel), _target(target)
{
}

// Text still buffered is not handed over: the stream may outlive whatever
// would receive it.
template <class C> BasicDebugBuf<C>::~BasicDebugBuf() = default;

template <class C> void BasicDebugBuf<C>::emit(const C *text, size_t length)
{
    ScopedCriticalSection lock(_lock);
    if (_target) {
        _target->write(text, static_cast<std::streamsize>(length));
        return;
    }
    if (const DebugLineReceiver receiver = line_receiver.load();
        receiver != nullptr && receiver(_channel, std::string(text, length)))
        return;
    if (length > 0)
        std::fwrite(text, 1, length, stderr);
}

template <class C> void BasicDebugBuf<C>::wait_for_writers()
{
    ScopedCriticalSection lock(_lock);
}

template <class C> void BasicDebugBuf<C>::emit_put_area()
{
    C *start = this->pbase();
    if (!start) {
        emit(start, 0);
        return;
    }
    *this->pptr() = C();
    emit(start, static_cast<size_t>(this->pptr() - start));
    this->setp(start, this->epptr());
}

template <class C> int BasicDebugBuf<C>::sync()
{
    ScopedCriticalSection lock(_lock);
    emit_put_area();
    return 0;
}

template <class C> typename BasicDebugBuf<C>::int_type BasicDebugBuf<C>::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);

    ScopedCriticalSection lock(_lock);
    const C ch = traits_type::to_char_type(c);
    C *start = this->pbase();
    if (!start) {
        emit(&ch, 1);
        return c;
    }

    // The put area is full: the character and a zero go into the two
    // reserved places behind it.
    C *last = this->pptr();
    last[0] = ch;
    last[1] = C();

    const size_t count = static_cast<size_t>(last - start) + 1;
    size_t line_end = count;
    while (line_end > 0 && start[line_end - 1] != C('\n'))
        --line_end;

    if (line_end > 0) {
        // Everything up to the last complete line leaves; the rest moves to
        // the front and waits for its line end.
        emit(start, line_end);
        const size_t rest = count - line_end;
        traits_type::move(start, start + line_end, rest);
        this->setp(start, this->epptr());
        this->pbump(static_cast<int>(rest));
    } else {
        // One line longer than the buffer: it leaves in pieces.
        emit(start, count);
        this->setp(start, this->epptr());
    }
    return c;
}

template <class C> std::streamsize BasicDebugBuf<C>::xsputn(const C *s, std::streamsize n)
{
    ScopedCriticalSection lock(_lock);
    std::streamsize i = 0;
    while (i < n) {
        if (this->pptr() < this->epptr()) {
            while (i < n && this->pptr() < this->epptr()) {
                const C ch = s[i++];
                *this->pptr() = ch;
                this->pbump(1);
                if (ch == C('\n'))
                    emit_put_area();
            }
        } else {
            const C ch = s[i++];
            overflow(traits_type::to_int_type(ch));
            if (ch == C('\n'))
                emit_put_area();
        }
    }
    return n;
}

template <class C> std::basic_streambuf<C> *BasicDebugBuf<C>::setbuf(C *p, std::streamsize n)
{
    ScopedCriticalSection lock(_lock);
    sync();
    if (p && n >= 2)
        this->setp(p, p + (n - 2));
    else
        this->setp(nullptr, nullptr);
    return this;
}

template class BasicDebugBuf<char>;

// Priority 101 runs before every static initialiser of default priority, in
// any translation unit; within it the channels are built in this order.
BasicDebugStream<char> INF __attribute__((init_priority(101)))("INF");
BasicDebugStream<char> ECH __attribute__((init_priority(101)))("ECH");
BasicDebugStream<char> WRN __attribute__((init_priority(101)))("WRN");
BasicDebugStream<char> ERR __attribute__((init_priority(101)))("ERR");
BasicDebugStream<char> NUL __attribute__((init_priority(101)))("NUL");

void wait_for_log_writers()
{
    for (BasicDebugStream<char> *channel : {&INF, &ECH, &WRN, &ERR, &NUL})
        channel->buffer().wait_for_writers();
}

} // namespace vko
