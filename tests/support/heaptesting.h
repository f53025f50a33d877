#pragma once

// Test support for the heaps: their log switch, their limits, and running a
// check in a fresh process for once-per-process behaviour.

#include "veskox/memory/heaplog.h"
#include "veskox/memory/memorylimits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

namespace vko::testing {

// "[Heap]" messages go to the channels while this lives.
class HeapLogEnabled {
public:
    HeapLogEnabled() : _previous(heap_log_enabled.exchange(true)) {}
    ~HeapLogEnabled() { heap_log_enabled = _previous; }
    HeapLogEnabled(const HeapLogEnabled &) = delete;
    HeapLogEnabled &operator=(const HeapLogEnabled &) = delete;

private:
    bool _previous;
};

// Dynamic heaps enforce their limits while this lives, as they do once the
// application has read the memory limits.
class LimitsRead {
public:
    LimitsRead() : _previous(MemoryLimits::limits_read.exchange(true)) {}
    ~LimitsRead() { MemoryLimits::limits_read = _previous; }
    LimitsRead(const LimitsRead &) = delete;
    LimitsRead &operator=(const LimitsRead &) = delete;

private:
    bool _previous;
};

// Runs the body in a newly started copy of the test program, where nothing
// has happened yet; the body answers an empty text on success, else what
// went wrong.
#define VKO_EXPECT_IN_FRESH_PROCESS(body)                                                                      \
    do {                                                                                                       \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                        \
        EXPECT_EXIT(                                                                                           \
            {                                                                                                  \
                std::string failure = (body)();                                                                \
                if (!failure.empty())                                                                          \
                    std::cerr << "FAILED: " << failure << std::endl;                                           \
                std::_Exit(failure.empty() ? 0 : 1);                                                           \
            },                                                                                                 \
            ::testing::ExitedWithCode(0), "");                                                                 \
    } while (0)

} // namespace vko::testing
