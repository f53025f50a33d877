/*
 * Checks the role table from the thread that holds a role and from one that does not. Every role
 * goes through the same round: free, taken by a thread that has ended, taken over, given back.
 */
#include "veskox/threads/threadregistry.h"

#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Answers {
    bool in_thread;
    bool in_thread_or_unregistered;
};

// Both questions are asked on the calling thread, since the answers depend on it.
Answers answers_here(int role)
{
    return {vko::ThreadRegistry::in_thread(role), vko::ThreadRegistry::in_thread_or_unregistered(role)};
}

Answers answers_elsewhere(int role)
{
    Answers a{};
    // Joined before the result is read, so the reference stays valid and the answers are complete.
    std::thread([&] { a = answers_here(role); }).join();
    return a;
}

TEST(ThreadRegistry, RolesAnswerOnlyOnTheirThread)
{
    for (int role : {vko::MAIN_THREAD, vko::LOADING_THREAD, vko::FILESTREAMER_THREAD}) {
        SCOPED_TRACE(role);
        for (Answers a : {answers_here(role), answers_elsewhere(role)}) {
            EXPECT_FALSE(a.in_thread);
            EXPECT_TRUE(a.in_thread_or_unregistered);
        }

        // Taken by another thread that then ends without giving it back.
        std::thread([role] { vko::ThreadRegistry::register_thread(role); }).join();
        // A role outlives its thread: it stays registered, so both answers are false here.
        Answers here = answers_here(role);
        EXPECT_FALSE(here.in_thread);
        EXPECT_FALSE(here.in_thread_or_unregistered);

        // Registering overwrites the earlier holder; no unregistering is needed first.
        vko::ThreadRegistry::register_thread(role);
        here = answers_here(role);
        EXPECT_TRUE(here.in_thread);
        EXPECT_TRUE(here.in_thread_or_unregistered);
        Answers there = answers_elsewhere(role);
        EXPECT_FALSE(there.in_thread);
        EXPECT_FALSE(there.in_thread_or_unregistered);

        vko::ThreadRegistry::unregister_thread(role);
        EXPECT_FALSE(answers_here(role).in_thread);
        EXPECT_TRUE(answers_elsewhere(role).in_thread_or_unregistered);
    }
}

TEST(ThreadRegistry, UnknownRoleIsAFailedCheck)
{
    // Valid roles run from 0 to 4, so 5 and -1 are the nearest misses.
    EXPECT_THROW(vko::ThreadRegistry::in_thread(vko::ThreadRegistry::ROLE_COUNT), vko::ErrorWithCStack);
    EXPECT_THROW(vko::ThreadRegistry::register_thread(-1), vko::ErrorWithCStack);
}

} // namespace
