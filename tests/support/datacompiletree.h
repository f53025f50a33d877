#pragma once

// A source data tree in a scratch directory for data compiler tests and
// benchmarks: writing sources and outputs, setting their times, and one
// compile run with what it logged.

#include "datacompiler.h"

#include "tests/support/tempdir.h"
#include "veskox/utility/debugstream.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace vko::testing {

// A bitmap-font description: glyph ids out of order, a width past 8 bits,
// two kerning pairs out of order.
inline const char *const SAMPLE_FNT =
    "<font>\n"
    "  <info face=\"Vesko Sans\" size=\"16\"/>\n"
    "  <common lineHeight=\"18\" base=\"14\" scaleW=\"256\" scaleH=\"128\"/>\n"
    "  <chars count=\"3\">\n"
    "    <char id=\"66\" x=\"10\" y=\"20\" width=\"7\" height=\"9\" xoffset=\"-1\" yoffset=\"2\" xadvance=\"8\"/>\n"
    "    <char id=\"65\" x=\"1\" y=\"2\" width=\"300\" height=\"4\" xoffset=\"0\" yoffset=\"1\" xadvance=\"6\"/>\n"
    "    <char id=\"63\" x=\"30\" y=\"40\" width=\"5\" height=\"5\" xoffset=\"0\" yoffset=\"0\" xadvance=\"5\"/>\n"
    "  </chars>\n"
    "  <kernings>\n"
    "    <kerning first=\"66\" second=\"65\" ammount=\"-2\"/>\n"
    "    <kerning first=\"65\" second=\"66\" ammount=\"1\"/>\n"
    "  </kernings>\n"
    "</font>\n";

// A channel's text while it lives, taken whole from any thread: each write
// of a whole line stays one piece.
class LockedCapture : private std::streambuf {
public:
    explicit LockedCapture(std::ostream &channel) : _channel(channel), _previous(channel.rdbuf(this)) {}
    ~LockedCapture() override { _channel.rdbuf(_previous); }
    LockedCapture(const LockedCapture &) = delete;
    LockedCapture &operator=(const LockedCapture &) = delete;

    std::string text() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _text;
    }

private:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            std::lock_guard<std::mutex> lock(_mutex);
            _text += traits_type::to_char_type(c);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _text.append(s, static_cast<size_t>(n));
        return n;
    }

    std::ostream &_channel;
    std::streambuf *_previous;
    mutable std::mutex _mutex;
    std::string _text;
};

struct CompileRun {
    std::string inf, err;
    std::string error;  // what left the compiler; empty when nothing did
};

class DataCompileTree {
public:
    std::string root() const { return dir.path(); }
    void write(const std::string &path, const std::string &text) const { dir.write(path, text); }
    std::string read(const std::string &path) const { return dir.read(path); }
    bool exists(const std::string &path) const { return dir.exists(path); }

    // Seconds from now, whole seconds so that equal means equal.
    void set_time(const std::string &path, int seconds) const
    {
        const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::filesystem::file_time_type::clock::now());
        std::filesystem::last_write_time(dir / path, now + std::chrono::seconds(seconds));
    }

    // One run, with what INF and ERR received meanwhile.
    CompileRun compile(const DataCompilerSettings &settings) const
    {
        CompileRun run;
        LockedCapture inf(INF), err(ERR);
        try {
            DataCompiler(settings, root()).compile();
        } catch (const std::exception &error) {
            run.error = error.what();
        }
        run.inf = inf.text();
        run.err = err.text();
        return run;
    }

    TempDir dir;
};

} // namespace vko::testing
