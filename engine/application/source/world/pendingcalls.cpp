#include "world/pendingcalls.h"

#include "physics/body.h"
#include "world/unit.h"

namespace vko {

CallbackArgument CallbackArgument::of(Unit *u)
{
    CallbackArgument a;
    if (u != nullptr) {
        a.kind = UNIT;
        a.unit.assign(u);
    }
    return a;
}

CallbackArgument CallbackArgument::of(ps3_name_collision::Body *b)
{
    CallbackArgument a;
    if (b != nullptr) {
        a.kind = BODY;
        a.body.assign(b);
    }
    return a;
}

CallbackArgument CallbackArgument::of(bool b)
{
    CallbackArgument a;
    a.kind = BOOLEAN;
    a.boolean = b;
    return a;
}

CallbackArgument CallbackArgument::of(const Vector3 &v)
{
    CallbackArgument a;
    a.kind = VECTOR;
    a.vector = v;
    return a;
}

CallbackArgument CallbackArgument::of(idstring n)
{
    CallbackArgument a;
    a.kind = NAME;
    a.name = n;
    return a;
}

void PendingCalls::run()
{
    for (size_t i = 0; i < _calls.size(); ++i) { // calls may add calls
        std::function<void()> call = std::move(_calls[i]);
        call();
    }
    _calls.clear();
}

PendingCalls &pending_calls()
{
    static PendingCalls calls;
    return calls;
}

} // namespace vko
