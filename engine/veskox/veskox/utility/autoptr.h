/*
 * Each non-null pointer holds one count on its object: construction and copying retain, a move
 * hands the count over, and destruction releases, which deletes the object with its last count.
 */
#pragma once

// The engine's reference-holding pointer over ReferenceCounted objects.

#include "veskox/utility/referencecounted.h"

#include <utility>

namespace vko {

template <class T> class AutoPtr {
public:
    AutoPtr() = default;
    AutoPtr(T *object) : _object(object)
    {
        // Null is skipped here because autoptr_retain raises an assertion on it.
        if (_object)
            autoptr_retain(_object);
    }
    AutoPtr(const AutoPtr &other) : AutoPtr(other._object) {}
    template <class U> AutoPtr(const AutoPtr<U> &other) : AutoPtr(other.get()) {}
    AutoPtr(AutoPtr &&other) noexcept : _object(std::exchange(other._object, nullptr)) {}
    ~AutoPtr()
    {
        if (_object)
            autoptr_release(_object);
    }

    // The by-value parameter retains the new object before its destructor releases the old one, so
    // self-assignment cannot drop the last count.
    AutoPtr &operator=(AutoPtr other) noexcept
    {
        std::swap(_object, other._object);
        return *this;
    }

    void reset() { AutoPtr().swap(*this); }
    void swap(AutoPtr &other) noexcept { std::swap(_object, other._object); }

    T *get() const { return _object; }
    T *operator->() const { return _object; }
    T &operator*() const { return *_object; }
    explicit operator bool() const { return _object != nullptr; }

private:
    T *_object = nullptr;
};

} // namespace vko
