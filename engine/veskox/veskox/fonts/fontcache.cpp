#include "veskox/fonts/fontcache.h"

#include "veskox/fonts/font.h"
#include "veskox/utility/error.h"

#include <utility>
#include <vector>

namespace vko {

FontCache::FontCache() : _lock(4000) {}

// Fonts go after the maps are empty: a merged font gives its parts back
// as it goes, and those releases must find nothing.
FontCache::~FontCache()
{
    std::vector<std::unique_ptr<Font>> fonts;
    {
        ScopedCriticalSection lock(_lock);
        for (auto &[name, entry] : _entries)
            fonts.push_back(std::move(entry.font));
        _entries.clear();
        _unused.clear();
        _names.clear();
    }
    fonts.clear();
}

void FontCache::set_factory(Factory factory)
{
    ScopedCriticalSection lock(_lock);
    _factory = std::move(factory);
}

Font *FontCache::get(idstring name)
{
    ScopedCriticalSection lock(_lock);
    const auto found = _entries.find(name);
    if (found != _entries.end()) {
        if (found->second.users++ == 0) // in use again: no longer a candidate for the purge
            _unused.erase(name);
        return found->second.font.get();
    }
    return create(name);
}

Font *FontCache::create(idstring name)
{
    if (!_factory)
        throw ErrorWithCStack("No font factory set.");
    if (!_making.insert(name).second)  // made again inside its own making: it would never end
        throw ErrorWithCStack("[FontCache] The font " + name.s() + " is made of itself");
    std::unique_ptr<Font> font;
    try {
        font = _factory(name);
    } catch (...) {
        _making.erase(name);
        throw;
    }
    _making.erase(name);
    if (!font)
        return nullptr;
    Font *made = font.get();
    _entries[name] = Entry{std::move(font), 1};
    _names[made] = name;
    return made;
}

void FontCache::release(idstring name)
{
    ScopedCriticalSection lock(_lock);
    const auto found = _entries.find(name);
    if (found == _entries.end() || found->second.users == 0) // an extra release must not go below 0
        return;
    if (--found->second.users == 0) { // kept while few are unused: the next get need not load it again
        _unused.insert(name);
        purge();
    }
}

void FontCache::release(Font *font)
{
    ScopedCriticalSection lock(_lock);
    const auto found = _names.find(font);
    if (found != _names.end())
        release(found->second);
}

int32_t FontCache::use_count(idstring name) const
{
    ScopedCriticalSection lock(_lock);
    const auto found = _entries.find(name);
    return found == _entries.end() ? -1 : found->second.users;
}

void FontCache::purge()
{
    while (_unused.size() > CAPACITY) {
        const idstring name = *_unused.begin();
        _unused.erase(_unused.begin());
        const auto found = _entries.find(name);
        std::unique_ptr<Font> font = std::move(found->second.font);
        _names.erase(font.get());
        _entries.erase(found);
        font.reset();  // a merged font releases its parts here, which may purge again
    }
}

} // namespace vko
