#include "veskox/threads/threadregistry.h"

#include "veskox/utility/error.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdint>

namespace vko {

namespace {

// Any thread reads the slots while their owner registers or leaves, so the
// plain flag and id are atomics. Constant-initialised: the table is clear
// before any static initialiser could ask. Ids are the kernel's thread ids,
// the same the thread manager keeps.
struct RoleSlot {
    std::atomic<bool> registered{false};
    std::atomic<uint32_t> id{0};
};

constinit RoleSlot role_slots[ThreadRegistry::ROLE_COUNT];

RoleSlot &slot_of(int role)
{
    VKO_ASSERT(role >= 0 && role < ThreadRegistry::ROLE_COUNT, "no thread role " << role);
    return role_slots[role];
}

} // namespace

void ThreadRegistry::register_thread(int role)
{
    RoleSlot &slot = slot_of(role);
    slot.id.store(platform::current_thread_id(), std::memory_order_relaxed);
    slot.registered.store(true, std::memory_order_release);
}

void ThreadRegistry::unregister_thread(int role)
{
    slot_of(role).registered.store(false, std::memory_order_release);
}

bool ThreadRegistry::in_thread(int role)
{
    const RoleSlot &slot = slot_of(role);
    return slot.registered.load(std::memory_order_acquire) &&
           slot.id.load(std::memory_order_relaxed) == platform::current_thread_id();
}

bool ThreadRegistry::in_thread_or_unregistered(int role)
{
    const RoleSlot &slot = slot_of(role);
    return !slot.registered.load(std::memory_order_acquire) ||
           slot.id.load(std::memory_order_relaxed) == platform::current_thread_id();
}

} // namespace vko
