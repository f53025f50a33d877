#pragma once

// One process-wide instance per class. Explicit singletons publish themselves
// when constructed; auto-created ones are made on first access.

#include <atomic>
#include <mutex>

namespace vko {

struct EmptySingeltonTagStruct {};

template <class T, class Tag = EmptySingeltonTagStruct> class Singleton {
public:
    static T *instance() { return _instance.load(std::memory_order_acquire); }

protected:
    Singleton() { _instance.store(static_cast<T *>(this), std::memory_order_release); }
    virtual ~Singleton()
    {
        T *self = static_cast<T *>(this);
        _instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }
    Singleton(const Singleton &) = delete;
    Singleton &operator=(const Singleton &) = delete;

private:
    static inline std::atomic<T *> _instance{nullptr};
};

// Created once even when several threads ask first at the same time.
template <class T, class Tag = EmptySingeltonTagStruct> class AutoCreatedSingleton {
public:
    static T *instance()
    {
        T *p = _instance.load(std::memory_order_acquire);
        if (p)
            return p;
        std::lock_guard<std::mutex> lock(creation_mutex());
        p = _instance.load(std::memory_order_acquire);
        if (!p) {
            p = new T();
            _instance.store(p, std::memory_order_release);
        }
        return p;
    }
    static T *existing_instance() { return _instance.load(std::memory_order_acquire); }

protected:
    AutoCreatedSingleton() = default;
    virtual ~AutoCreatedSingleton()
    {
        T *self = static_cast<T *>(this);
        _instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }
    AutoCreatedSingleton(const AutoCreatedSingleton &) = delete;
    AutoCreatedSingleton &operator=(const AutoCreatedSingleton &) = delete;

private:
    static std::mutex &creation_mutex()
    {
        static std::mutex m;
        return m;
    }
    static inline std::atomic<T *> _instance{nullptr};
};

} // namespace vko
