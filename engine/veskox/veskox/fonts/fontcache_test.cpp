/*
 * Exercises the cache's counting, its one kept unused font and its errors through fonts that
 * record their own destruction. The fixture's factory counts its calls in made, and each font it
 * makes writes its name into gone when destroyed, so a test can tell a cached font from a new one
 * and a kept font from a destroyed one.
 */
#include "veskox/fonts/fontcache.h"

#include "tests/support/errortext.h"
#include "tests/support/fakefont.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace {

using vko::FontCache;
using vko::idstring;

// A font that notes its end.
class CountedFont : public vko::testing::FakeFont {
public:
    CountedFont(std::set<std::string> &gone, std::string name) : _gone(gone), _name(std::move(name)) {}
    ~CountedFont() override { _gone.insert(_name); }

private:
    std::set<std::string> &_gone;
    std::string _name;
};

class FontCacheTest : public ::testing::Test {
protected:
    FontCacheTest()
    {
        cache.set_factory([this](idstring name) -> std::unique_ptr<vko::Font> {
            ++made;
            if (name == idstring("none"))
                return nullptr;
            return std::make_unique<CountedFont>(gone, name.s());
        });
    }

    // Declared before the cache so that it is destroyed after it: the cache's destructor destroys
    // its fonts, and each of them still writes into this set.
    std::set<std::string> gone;
    int made = 0;
    FontCache cache;
};

TEST_F(FontCacheTest, CountsTheUsersOfEachFontAndMakesItOnce)
{
    vko::Font *a = cache.get(idstring("a"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cache.get(idstring("a")), a);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(cache.use_count(idstring("a")), 2);
    // By name and by pointer, both releases lower the same count, from 2 to 0.
    cache.release(idstring("a"));
    cache.release(a);
    EXPECT_EQ(cache.use_count(idstring("a")), 0);
    cache.release(a);  // no users left: ignored
    cache.release(idstring("never"));
    EXPECT_EQ(cache.use_count(idstring("a")), 0);
    EXPECT_TRUE(gone.empty());
    EXPECT_EQ(cache.get(idstring("a")), a);  // back from the unused font
    EXPECT_EQ(made, 1);
}

// One unused font is kept; another pushes one of them out.
TEST_F(FontCacheTest, KeepsOneUnusedFont)
{
    cache.get(idstring("a"));
    cache.get(idstring("b"));
    cache.release(idstring("a"));
    EXPECT_TRUE(gone.empty());
    cache.release(idstring("b"));
    EXPECT_EQ(gone.size(), 1u);
    // The font that was kept counts 0 and the one pushed out -1. The sum leaves open which is
    // which, as that depends on the order of the names.
    EXPECT_EQ(cache.use_count(idstring("a")) + cache.use_count(idstring("b")), -1);
}

TEST_F(FontCacheTest, ANameTheFactoryLacksIsNotCached)
{
    EXPECT_EQ(cache.get(idstring("none")), nullptr);
    EXPECT_EQ(cache.use_count(idstring("none")), -1);
    EXPECT_EQ(cache.get(idstring("none")), nullptr);
    // A null result leaves no entry behind, so the second get asks the factory again.
    EXPECT_EQ(made, 2);
}

TEST(FontCache, RaisesWithoutAFactoryAndForAFontMadeOfItself)
{
    FontCache cache;
    EXPECT_EQ(vko::testing::message_of([&] { cache.get(idstring("a")); }), "No font factory set.");
    // The inner get raises before the return is reached, and the error passes out through the
    // outer get.
    cache.set_factory([&](idstring name) -> std::unique_ptr<vko::Font> {
        cache.get(name);
        return nullptr;
    });
    EXPECT_EQ(vko::testing::message_of([&] { cache.get(idstring("self")); }),
              "[FontCache] The font self is made of itself");
    EXPECT_EQ(cache.use_count(idstring("self")), -1);
}

TEST_F(FontCacheTest, DestroysItsFontsWithIt)
{
    {
        FontCache other;
        other.set_factory([this](idstring name) { return std::make_unique<CountedFont>(gone, name.s()); });
        other.get(idstring("x"));
        other.get(idstring("y"));
    }
    // Both fonts still had a user; the cache's end does not wait for releases.
    EXPECT_EQ(gone, (std::set<std::string>{"x", "y"}));
}

} // namespace
