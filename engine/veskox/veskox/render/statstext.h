#pragma once

// Named debug texts for the screen. A subsystem takes the stream of its name
// and writes its statistics into it only while the name's display flag is
// set. The engine root creates the one registry; callers on any thread share it.

#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/singleton.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace vko {

class Font;
class Screen2D;
class Text;

class StatsText : public Singleton<StatsText> {
public:
    StatsText();
    ~StatsText() override;

    // The stream of the name, created with its text on first request; size
    // and position of later requests change nothing.
    BasicDebugStream<char> &stream(const std::string &name, float size, float x, float y);
    // False for a name never requested.
    bool flag(const std::string &name);
    // The registry's stream of the name while its text is shown, null
    // otherwise or without a registry; the text is made all the same.
    static BasicDebugStream<char> *shown_stream(const std::string &name, float size, float x, float y);
    // Entries made later get the font when they are created.
    void set_font(Font *font);

    // For inspection: the text of a name, null when there is none.
    const Text *text(const std::string &name);
    Screen2D &screen() { return *_screen; }

private:
    struct Entry;

    CriticalSection _lock;
    Font *_font = nullptr;
    std::unique_ptr<Screen2D> _screen;
    std::map<std::string, std::unique_ptr<Entry>> _entries;
};

} // namespace vko
