#pragma once

// Generation-checked handles to objects of the physics layer. The engine
// keeps actors, shapes, cloths and the like across frames while the layer
// may release them underneath; a handle taken before the release then
// answers dead instead of pointing at freed memory.
//
// An object derives from Handled<T>; its slot in the per-type table keeps
// the object's address and a generation that grows at every release, so a
// slot reused by a later object never revives an old handle. Main thread
// only, like the rest of the layer.

#include <cstdint>
#include <vector>

namespace vko::px {

template <class T>
class Handle {
public:
    Handle() = default;
    Handle(uint32_t index, uint32_t generation) : _index(index), _generation(generation) {}

    // The object, or null once it was released (or for an empty handle).
    T *get() const;
    bool alive() const { return get() != nullptr; }
    explicit operator bool() const { return alive(); }
    T *operator->() const { return get(); }
    uint32_t index() const { return _index; }
    uint32_t generation() const { return _generation; }
    bool operator==(const Handle &) const = default;

private:
    uint32_t _index = 0;
    uint32_t _generation = 0; // 0 is never live
};

template <class T>
class Handled {
public:
    Handle<T> handle() const { return Handle<T>(_index, table()[_index].generation); }

    Handled(const Handled &) = delete;
    Handled &operator=(const Handled &) = delete;

protected:
    Handled();
    ~Handled();

private:
    friend class Handle<T>;
    struct Slot {
        T *object = nullptr;
        uint32_t generation = 0;
    };
    static std::vector<Slot> &table()
    {
        static std::vector<Slot> slots;
        return slots;
    }
    static std::vector<uint32_t> &free_slots()
    {
        static std::vector<uint32_t> indices;
        return indices;
    }
    uint32_t _index;
};

template <class T>
T *Handle<T>::get() const
{
    auto &slots = Handled<T>::table();
    if (_generation == 0 || _index >= slots.size() || slots[_index].generation != _generation)
        return nullptr;
    return slots[_index].object;
}

template <class T>
Handled<T>::Handled()
{
    auto &slots = table();
    auto &free = free_slots();
    if (free.empty()) {
        _index = uint32_t(slots.size());
        slots.push_back({});
    } else {
        _index = free.back();
        free.pop_back();
    }
    Slot &slot = slots[_index];
    slot.object = static_cast<T *>(this);
    if (++slot.generation == 0) // wrapped: 0 stays the dead generation
        slot.generation = 1;
}

template <class T>
Handled<T>::~Handled()
{
    Slot &slot = table()[_index];
    slot.object = nullptr;
    if (++slot.generation == 0)
        slot.generation = 1;
    free_slots().push_back(_index);
}

} // namespace vko::px
