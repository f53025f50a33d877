#include "world/pendingcalls.h"

#include "physics/body.h"
#include "world/unit.h"

namespace vko {

CallbackArgument CallbackArgument::of(Unit *u)
{
    CallbackArgument a;
    if (u != nullptr) { // weak: a unit deleted before the call reaches the script as nil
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
    size_t next = 0;
    try {
        for (; next < _calls.size(); ++next) { // calls may add calls
            std::function<void()> call = std::move(_calls[next]);
            call();
        }
    } catch (...) {
        // The calls that ran, the failed one included, never run again; the rest wait.
        _calls.erase(_calls.begin(), _calls.begin() + ptrdiff_t(next + 1));
        throw;
    }
    _calls.clear();
}

PendingCalls &pending_calls()
{
    static PendingCalls calls;
    return calls;
}

} // namespace vko
