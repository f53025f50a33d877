/*
 * Checks what the map destroys and in which order. Each test object writes its name to a log when
 * it dies, so the log shows who was deleted and when.
 */
#include "veskox/persistent/ownedobjectmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records its destruction in a shared log.
struct Logged : vko::PersistentObject {
    Logged(std::vector<std::string> &log, std::string name) : _log(log), _name(std::move(name)) {}
    ~Logged() override { _log.push_back(_name); }

    std::vector<std::string> &_log;
    std::string _name;
};

TEST(OwnedObjectMap, ClearingDestroysOnlyOwnedObjectsInKeyThenListOrder)
{
    std::vector<std::string> log;
    // Declared after the log, so it dies first and its destructor still finds the log alive.
    Logged shared(log, "shared");
    {
        vko::OwnedObjectMap<int> map;
        map.add(2, new Logged(log, "2a"), true);
        map.add(1, new Logged(log, "1a"), true);
        // Sits between 2a and 2b under key 2, so a wrong delete would show between their names.
        map.add(2, &shared, false);
        map.add(2, new Logged(log, "2b"), true);
        map.add(1, new Logged(log, "1b"), true);
        ASSERT_NE(map.find(2), nullptr);
        EXPECT_EQ(map.find(2)->size(), 3u);
        EXPECT_EQ(map.find(3), nullptr);

        map.clear();
        EXPECT_EQ(log, (std::vector<std::string>{"1a", "1b", "2a", "2b"}));
        EXPECT_TRUE(map.empty());
        map.add(5, new Logged(log, "5"), true);
        log.clear();
    }
    EXPECT_EQ(log, std::vector<std::string>{"5"}) << "the map's end destroys what it still owns";
}

} // namespace
