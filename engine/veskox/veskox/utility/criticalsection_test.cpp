/*
 * Checks the lock from several threads: first recursion and exclusion step by step, then a count
 * that comes out short if two threads are ever inside together.
 */
#include "veskox/utility/criticalsection.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(CriticalSection, RecursiveForItsOwnerExclusiveForOthers)
{
    vko::CriticalSection cs;
    cs.enter();
    cs.enter();
    EXPECT_TRUE(cs.try_enter());
    bool other_got_it = true;
    // Needs a second thread, as the owner would simply enter again. Joining at once makes the
    // result ready to read.
    std::thread([&] { other_got_it = cs.try_enter(); }).join();
    EXPECT_FALSE(other_got_it);
    cs.leave();
    cs.leave();
    std::thread([&] { other_got_it = cs.try_enter(); }).join();
    EXPECT_FALSE(other_got_it) << "still held once";
    cs.leave();
    // The thread that enters must also leave, because ownership is tied to the thread.
    std::thread([&] {
        other_got_it = cs.try_enter();
        if (other_got_it)
            cs.leave();
    }).join();
    EXPECT_TRUE(other_got_it);
}

TEST(CriticalSection, ContendedCountingLosesNothing)
{
    // Short and zero spin counts send most entries through the sleeping path.
    for (int spin : {0, 4, vko::CriticalSection::DEFAULT_SPIN_COUNT}) {
        vko::CriticalSection cs(spin);
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; ++i) {
                    vko::ScopedCriticalSection outer(cs);
                    vko::ScopedCriticalSection inner(cs);
                    // A plain long, protected by the lock alone; the nested guards make each step
                    // use recursion too.
                    ++counter;
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(counter, 8 * 20000) << "spin count " << spin;
    }
}

} // namespace
