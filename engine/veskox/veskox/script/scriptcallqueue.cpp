#include "veskox/script/scriptcallqueue.h"

#include <utility>

namespace vko {

namespace {

constexpr size_t SMALLEST_GROWN_CAPACITY = 16;

} // namespace

void ScriptCallQueue::push(ScriptCallback call)
{
    if (_count == _slots.size())
        grow();
    _slots[(_head + _count) % _slots.size()] = std::move(call);
    ++_count;
}

void ScriptCallQueue::run_all()
{
    while (_count != 0) {
        ScriptCallback &call = _slots[_head];
        // Taken off first: a call that raises is not run again.
        _head = (_head + 1) % _slots.size();
        --_count;
        call.call();  // touches its slot no more once the script runs, so a push inside may grow the ring
    }
}

void ScriptCallQueue::grow()
{
    const size_t old_capacity = _slots.size();
    const size_t doubled = old_capacity * 2;
    const size_t capacity = old_capacity < 8 || doubled == SMALLEST_GROWN_CAPACITY ? SMALLEST_GROWN_CAPACITY : doubled;
    std::vector<ScriptCallback> slots(capacity);
    // Entry k stays at (head + k) modulo the capacity, laid out anew.
    for (size_t k = 0; k < _count; ++k)
        slots[(_head + k) % capacity] = std::move(_slots[(_head + k) % old_capacity]);
    _slots = std::move(slots);
}

} // namespace vko
