#include "veskox/utility/debugstream.h"

#include <cstdio>

namespace vko {

template <> int BasicDebugBuf<char>::overflow(int c)
{
    if (c != EOF)
        std::fputc(c, stderr);
    return c;
}

template <> std::streamsize BasicDebugBuf<char>::xsputn(const char *s, std::streamsize n)
{
    std::fwrite(s, 1, static_cast<size_t>(n), stderr);
    return n;
}

BasicDebugStream<char> INF("INF");
BasicDebugStream<char> ECH("ECH");
BasicDebugStream<char> WRN("WRN");
BasicDebugStream<char> ERR("ERR");
BasicDebugStream<char> NUL("NUL");

} // namespace vko
