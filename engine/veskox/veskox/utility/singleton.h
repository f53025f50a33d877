#pragma once

// One process-wide instance per class. Explicit singletons publish themselves
// when constructed; auto-created ones are made on first access.

#include <atomic>
#include <mutex>

namespace vko {

struct EmptySingeltonTagStruct {};

// The pointer is kept as the base: while the base is being constructed or
// destroyed the object is not a T, and casting it to one then is undefined.
template <class T, class Tag = EmptySingeltonTagStruct> class Singleton {
public:
    static T *instance() { return static_cast<T *>(_instance.load(std::memory_order_acquire)); }

protected:
    Singleton() { _instance.store(this, std::memory_order_release); }
    virtual ~Singleton()
    {
        Singleton *self = this;
        _instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }
    Singleton(const Singleton &) = delete;
    Singleton &operator=(const Singleton &) = delete;

    // For destructors that must stop new callers before they tear down.
    void withdraw_instance()
    {
        Singleton *self = this;
        _instance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }

private:
    static inline std::atomic<Singleton *> _instance{nullptr};
};

// Created once even when several threads ask first at the same time.
template <class T, class Tag = EmptySingeltonTagStruct> class AutoCreatedSingleton {
public:
    static T *instance()
    {
        if (T *p = existing_instance())
            return p;
        std::lock_guard<std::mutex> lock(creation_mutex());
        T *p = existing_instance();
        if (!p) {
            p = new T();
            _instance.store(p, std::memory_order_release);
        }
        return p;
    }
    static T *existing_instance() { return static_cast<T *>(_instance.load(std::memory_order_acquire)); }

protected:
    AutoCreatedSingleton() = default;
    virtual ~AutoCreatedSingleton()
    {
        AutoCreatedSingleton *self = this;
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
    static inline std::atomic<AutoCreatedSingleton *> _instance{nullptr};
};

} // namespace vko
