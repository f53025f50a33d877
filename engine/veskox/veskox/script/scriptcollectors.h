#pragma once

// Chain ends in script terms: a new script table of the items, and weak
// handles of them.

#include "veskox/collections/collector.h"
#include "veskox/script/weakpointer.h"

#include "lua.h"

namespace vko {

// Pushes a new table at construction and appends each item's script
// handle (nil for none) to it; the table stays on the stack.
template <class T> class LuaTableCollector : public Collector<T *> {
public:
    explicit LuaTableCollector(lua_State *L) : _L(L)
    {
        lua_newtable(L);
        _table = lua_gettop(L);
    }
    void collect(T *const &item) override
    {
        if (item == nullptr)
            lua_pushnil(_L);
        else
            item->push(_L);
        lua_rawseti(_L, _table, ++_count);
    }

private:
    lua_State *_L;
    int _table = 0;
    int _count = 0;
};

template <class T> class WeakConvertCollector : public Filter<T *, WeakPointer<T>> {
public:
    using Filter<T *, WeakPointer<T>>::Filter;
    void collect(T *const &item) override { this->next().collect(WeakPointer<T>(item)); }
};

} // namespace vko
