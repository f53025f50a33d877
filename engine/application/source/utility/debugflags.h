#pragma once

// The debug switches: a script turns one on by setting the global of its
// name to true. Engine code asks for a switch once and keeps the reference;
// once a frame `refresh` gives every switch the truth of its global, which
// it sets to false where the script never did.

#include "veskox/collections/symboltable.h"
#include "veskox/utility/singleton.h"

#include <deque>
#include <mutex>
#include <utility>

struct lua_State;

namespace vko {

class DebugFlags : public Singleton<DebugFlags> {
public:
    DebugFlags();
    ~DebugFlags() override;

    // The switch of the name, added as false on first request.
    bool &flag(idstring name);
    void refresh(lua_State *L);

private:
    // A deque: the references flag hands out stay valid as it grows.
    std::deque<std::pair<idstring, bool>> _flags;
    std::mutex _lock;
};

} // namespace vko
