#pragma once

// The fonts of the process by name, counted per user. A font is made by
// the factory the application installs the first time its name is asked
// for; when its last user gives it back it waits among the unused fonts,
// of which the cache keeps one, and goes when others push it out.
// Made on first use; destroying it destroys every font it holds.

#include "veskox/collections/symboltable.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace vko {

class Font;

class FontCache : public AutoCreatedSingleton<FontCache> {
public:
    // A new font for the name, or none.
    using Factory = std::function<std::unique_ptr<Font>(idstring name)>;

    FontCache();
    ~FontCache() override;

    void set_factory(Factory factory);

    // The name's font with one more user; null when the factory has none.
    // Raises "No font factory set." without a factory, and for a font whose
    // making asks for itself (a merged font that names itself).
    Font *get(idstring name);
    // One user less; names and fonts the cache does not hold are ignored.
    void release(idstring name);
    void release(Font *font);

    // The users of a cached name (0 while unused); -1 when not cached.
    int32_t use_count(idstring name) const;

private:
    struct Entry {
        std::unique_ptr<Font> font;
        int32_t users = 0;
    };

    Font *create(idstring name);
    // Destroys unused fonts beyond the capacity.
    void purge();

    static constexpr size_t CAPACITY = 1;

    mutable CriticalSection _lock;
    std::map<idstring, Entry> _entries;
    std::set<idstring> _unused;
    std::map<const Font *, idstring> _names;
    std::set<idstring> _making;
    Factory _factory;
};

} // namespace vko
