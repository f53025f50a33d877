#pragma once

// The process-wide list of every live object of a class, threaded through
// the objects themselves: a new one joins at the head (and the walk starts
// over), a dying one leaves and moves the walk past itself. No lock: the
// objects are made and destroyed on one thread.

#include <cstddef>

namespace vko {

template <class T> class InstanceList {
public:
    InstanceList()
    {
        _next = head();
        head() = this;
        cursor() = head();
    }
    ~InstanceList()
    {
        if (cursor() == this)
            cursor() = _next;
        InstanceList **link = &head();
        while (*link != this)
            link = &(*link)->_next;
        *link = _next;
    }
    InstanceList(const InstanceList &) = delete;
    InstanceList &operator=(const InstanceList &) = delete;

    static size_t instance_count()
    {
        size_t count = 0;
        for (const InstanceList *each = head(); each != nullptr; each = each->_next)
            ++count;
        return count;
    }
    // The walk: the object at the cursor, then the cursor moves on; null at the end.
    static T *next_instance()
    {
        InstanceList *at = cursor();
        if (at == nullptr)
            return nullptr;
        cursor() = at->_next;
        return static_cast<T *>(at);
    }
    static void restart() { cursor() = head(); }

private:
    static InstanceList *&head()
    {
        static InstanceList *first = nullptr;
        return first;
    }
    static InstanceList *&cursor()
    {
        static InstanceList *at = nullptr;
        return at;
    }

    InstanceList *_next = nullptr;
};

} // namespace vko
