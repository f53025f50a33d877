#pragma once

// The World's list of calls to run later on the main thread: unit
// callbacks raised inside the physics fetch or a body update are queued
// here, so that scripts never run while the physics state is half read.

#include "veskox/math/vector3.h"
#include "veskox/collections/symboltable.h"
#include "veskox/script/weakpointer.h"

#include <functional>
#include <vector>

namespace ps3_name_collision {
class Body;
}

namespace vko {

class Unit;

// One argument of a unit callback: nil, a unit, a body, a flag, a vector or
// a name. Units and bodies travel as weak handles (dead ones arrive as nil).
struct CallbackArgument {
    enum Kind { NIL, UNIT, BODY, BOOLEAN, VECTOR, NAME };
    Kind kind = NIL;
    WeakPointer<Unit> unit;
    WeakPointer<ps3_name_collision::Body> body;
    bool boolean = false;
    Vector3 vector;
    idstring name;

    static CallbackArgument of(Unit *u);
    static CallbackArgument of(ps3_name_collision::Body *b);
    static CallbackArgument of(bool b);
    static CallbackArgument of(const Vector3 &v);
    static CallbackArgument of(idstring n);
};
using CallbackArguments = std::vector<CallbackArgument>;

// What a unit calls back: a script object answering methods by name.
class UnitCallbackObject {
public:
    virtual ~UnitCallbackObject() = default;
    virtual void call(idstring method, const CallbackArguments &arguments) = 0;
};

class PendingCalls {
public:
    void add(std::function<void()> call) { _calls.push_back(std::move(call)); }
    // Runs every call in order, also those added meanwhile. A call that
    // throws ends the run; the calls after it stay for the next run.
    void run();
    size_t size() const { return _calls.size(); }

private:
    std::vector<std::function<void()>> _calls;
};

// The running World's list; a private one while no World exists, so that
// tests and tools still collect calls.
PendingCalls &pending_calls();

} // namespace vko
