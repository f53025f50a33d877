#pragma once

// Counters shared by copies of a handle, kept in one process-wide pool and
// addressed by slot index, so a handle stays two words: the object and its
// slot. The holder whose release brings the count to 0 deletes the object.

#include <cstdint>
#include <utility>

namespace vko {

// A slot with count 1, the most recently freed one when there is one.
int32_t shared_count_create();
// Adds 1; answers the new count.
int32_t shared_count_add(int32_t slot);
// Subtracts 1 and answers the new count; the release of the last count frees
// the slot and answers 0.
int32_t shared_count_release(int32_t slot);

template <class T> class SharedPointer {
public:
    SharedPointer() = default;
    explicit SharedPointer(T *object) : _object(object)
    {
        if (!_object)
            return;
        try {
            _slot = shared_count_create();
        } catch (...) {
            delete _object;
            throw;
        }
    }
    SharedPointer(const SharedPointer &other) : _object(other._object), _slot(other._slot)
    {
        if (_object)
            shared_count_add(_slot);
    }
    SharedPointer(SharedPointer &&other) noexcept
        : _object(std::exchange(other._object, nullptr)), _slot(std::exchange(other._slot, -1))
    {
    }
    ~SharedPointer()
    {
        if (_object && shared_count_release(_slot) == 0)
            delete _object;
    }

    SharedPointer &operator=(SharedPointer other) noexcept
    {
        std::swap(_object, other._object);
        std::swap(_slot, other._slot);
        return *this;
    }

    void reset() { *this = SharedPointer(); }

    T *get() const { return _object; }
    T *operator->() const { return _object; }
    T &operator*() const { return *_object; }
    explicit operator bool() const { return _object != nullptr; }
    // The pool slot, -1 while the pointer is null.
    int32_t slot() const { return _slot; }

private:
    T *_object = nullptr;
    int32_t _slot = -1;
};

} // namespace vko
