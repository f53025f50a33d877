#pragma once

// The object side of the script binding. Scripts hold an object handle: a
// full userdata holding one counted weak block of the object, whose
// metatable is the class table of the object's class. A handle never keeps
// its object alive and tells scripts whether it is still there.
//
// A script class T derives from ScriptReferenceBase and ScriptReference<T>,
// has a fixed TYPE_ID, a static register_script_class(lua_State *) that
// builds its class table, and overrides type_id, is_a and push (the last by
// one of the two push policies below).

#include "veskox/script/interpreter.h"
#include "veskox/script/scriptref.h"
#include "veskox/script/weakpointer.h"
#include "veskox/threads/threadregistry.h"

#include <atomic>
#include <cstdint>

struct lua_State;

namespace vko {

class ScriptReferenceBase : public CanHaveWeakPointer {
public:
    ScriptReferenceBase() = default;
    // A copy is another object with references of its own.
    ScriptReferenceBase(const ScriptReferenceBase &other) : CanHaveWeakPointer(other) {}
    ScriptReferenceBase &operator=(const ScriptReferenceBase &) { return *this; }
    ~ScriptReferenceBase() override;

    // Pushes a handle of this object.
    virtual void push(lua_State *L) = 0;

    // The value scripts attached with set_extension.
    ScriptRef &extension() { return _extension; }
    // The main state's one handle (cached policy only).
    ScriptRef &cached_handle() { return _cached_handle; }

private:
    ScriptRef _extension;
    ScriptRef _cached_handle;
};

namespace script {

// Class-table fields that tag handles and script values.
constexpr const char *SCRIPT_REFERENCE_FIELD = "script_reference";
constexpr const char *SCRIPT_VALUE_FIELD = "script_value";

// The bytes of a handle: the weak block pointer.
constexpr size_t HANDLE_SIZE = sizeof(WeakBlock *);

// The two push policies; class_index names the class table in registry
// table 3.
void push_new_handle(lua_State *L, CanHaveWeakPointer *object, int class_index);
void push_cached_handle(lua_State *L, ScriptReferenceBase *object, int class_index);

// The block of the handle at index; a script error for a value that is not
// a handle.
WeakBlock *handle_block(lua_State *L, int32_t index);
// A live object that is not garbage and answers is_a(type_id), or null.
CanHaveWeakPointer *resolve_handle(lua_State *L, int32_t index, uint32_t type_id);
bool is_script_reference(lua_State *L, int32_t index, uint32_t type_id);

// The per-object functions of a class table, given the class's type id.
int alive(lua_State *L, uint32_t type_id);
int key(lua_State *L, uint32_t type_id);
int equals(lua_State *L, uint32_t type_id);
int extension(lua_State *L, uint32_t type_id);
int set_extension(lua_State *L, uint32_t type_id);
int tostring(lua_State *L, uint32_t type_id);
// The error of a method whose self does not resolve.
[[noreturn]] void raise_no_self(lua_State *L, const char *method);
// "__gc" of every class: gives back the handle's count.
int release_handle(lua_State *L);

} // namespace script

template <class T> class ScriptReference {
public:
    ScriptReference() { record_class(); }
    ScriptReference(const ScriptReference &) : ScriptReference() {}
    ScriptReference &operator=(const ScriptReference &) { return *this; }
    virtual ~ScriptReference() = default;

    // Records the class once per process, for every interpreter that
    // registers classes; only the main thread records, or any thread while
    // the main thread is not known yet.
    static void record_class()
    {
        static_assert(T::TYPE_ID != CanHaveWeakPointer::TYPE_ID, "a script class has a type id of its own");
        if (!_registered.load(std::memory_order_acquire) && ThreadRegistry::in_thread_or_unregistered(MAIN_THREAD)) {
            // Set first: a registration that constructs a T must not
            // register again.
            _registered.store(true, std::memory_order_release);
            try {
                LuaInterpreter::register_class(&T::register_script_class);
            } catch (...) {
                _registered.store(false, std::memory_order_release);
                throw;
            }
        }
    }

    virtual uint32_t type_id() const { return T::TYPE_ID; }
    virtual bool is_type(uint32_t id) const { return id == T::TYPE_ID; }
    virtual bool is_a(uint32_t id) const { return is_type(id) || id == CanHaveWeakPointer::TYPE_ID; }

    // Given once by the class registration; the same in every interpreter.
    static int class_index() { return _class_index.load(std::memory_order_acquire); }
    static void set_class_index(int index) { _class_index.store(index, std::memory_order_release); }
    static bool registered() { return _registered.load(std::memory_order_acquire); }

    static void push_new_handle(lua_State *L, T *object)
    {
        script::push_new_handle(L, static_cast<CanHaveWeakPointer *>(object), class_index());
    }
    static void push_cached_handle(lua_State *L, T *object)
    {
        script::push_cached_handle(L, static_cast<ScriptReferenceBase *>(object), class_index());
    }

    // The handle's object as a T: null for nil, a gone, garbage or other
    // object; a script error for a value that is not a handle.
    static T *from_script(lua_State *L, int32_t index)
    {
        CanHaveWeakPointer *object = script::resolve_handle(L, index, CanHaveWeakPointer::TYPE_ID);
        return object == nullptr ? nullptr : dynamic_cast<T *>(object);
    }
    // Self of a method: argument 1 as a live T; a script error naming the
    // method when it does not resolve, so no method runs without its object.
    static T &self(lua_State *L, const char *method)
    {
        T *object = from_script(L, 1);
        if (object == nullptr)
            script::raise_no_self(L, method);
        return *object;
    }
    static bool is_script_reference(lua_State *L, int32_t index)
    {
        return script::is_script_reference(L, index, T::TYPE_ID);
    }

    // The per-object functions the class table exposes.
    static int script_alive(lua_State *L) { return script::alive(L, T::TYPE_ID); }
    static int script_key(lua_State *L) { return script::key(L, T::TYPE_ID); }
    static int script_equals(lua_State *L) { return script::equals(L, T::TYPE_ID); }
    static int script_extension(lua_State *L) { return script::extension(L, T::TYPE_ID); }
    static int script_set_extension(lua_State *L) { return script::set_extension(L, T::TYPE_ID); }
    static int script_tostring(lua_State *L) { return script::tostring(L, T::TYPE_ID); }

private:
    inline static std::atomic<int> _class_index{0};
    inline static std::atomic<bool> _registered{false};
};

} // namespace vko
