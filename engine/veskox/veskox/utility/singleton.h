#pragma once

// One process-wide instance per class. Explicit singletons publish themselves
// once constructed; auto-created ones are made on first access.

#include <atomic>
#include <mutex>

namespace vko {

struct EmptySingeltonTagStruct {};

// The derived constructor publishes the object as its last step: published
// from the base constructor, other threads would find it before its members
// exist. A constructor with work left after publishing (a start-up wait,
// threads that need to find it) withdraws it again before it fails, and waits
// for its users as its destructor does.
//
// The pointer is kept as the base: while the base is being constructed or
// destroyed the object is not a T, and casting it to one then is undefined.
template <class T, class Tag = EmptySingeltonTagStruct> class Singleton {
public:
    static T *instance() { return static_cast<T *>(_instance.load(std::memory_order_acquire)); }

protected:
    Singleton() = default;
    virtual ~Singleton() { withdraw_instance(); }
    Singleton(const Singleton &) = delete;
    Singleton &operator=(const Singleton &) = delete;

    // The release store hands every member written before it to the
    // threads that find the object.
    void publish_instance() { _instance.store(this, std::memory_order_release); }

    // For destructors and failed constructions that must stop new callers
    // before they tear down. A newer instance stays published.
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
