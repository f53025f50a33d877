/*
 * Checks the registry of named debug texts: one stream and one text per name, hidden until
 * switched on, sharing one font and usable from several threads. Each test builds its own registry
 * on the stack, which publishes itself as the current instance, so two must not be alive at once.
 */
#include "veskox/render/statstext.h"

#include "veskox/render/screen.h"
#include "veskox/render/text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Fonts are only handed through here, never used: any distinct addresses do.
int font_storage[2];
vko::Font *const font_a = reinterpret_cast<vko::Font *>(&font_storage[0]);
vko::Font *const font_b = reinterpret_cast<vko::Font *>(&font_storage[1]);

TEST(StatsText, MakesOneStreamAndTextPerName)
{
    vko::StatsText stats;
    EXPECT_EQ(vko::StatsText::instance(), &stats);
    EXPECT_EQ(stats.text("physics"), nullptr);
    auto &physics = stats.stream("physics", 0.06f, -1.0f, -0.8f);
    // The name already exists, so this size and position are dropped; the text keeps 0.06 and (-1,
    // -0.8) below.
    auto &again = stats.stream("physics", 0.5f, 0.5f, 0.5f);
    EXPECT_EQ(&physics, &again);
    auto &other = stats.stream("atommerger", 0.07f, -1.0f, -0.4f);
    EXPECT_NE(&physics, &other);

    const vko::Text *text = stats.text("physics");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->position_x(), -1.0f);
    EXPECT_EQ(text->position_y(), -0.8f);
    EXPECT_EQ(text->size_x(), 0.06f);
    EXPECT_EQ(text->size_y(), 0.06f);
    EXPECT_EQ(text->horizontal_alignment(), 1);
    EXPECT_EQ(text->vertical_alignment(), 3);
    EXPECT_EQ(text->owner(), &stats.screen());
    EXPECT_EQ(text->font(), nullptr);

    // Nothing switches a text on, so callers write nothing.
    EXPECT_FALSE(stats.flag("physics"));
    // Asking for a flag only looks the name up and creates no entry.
    EXPECT_FALSE(stats.flag("never asked"));
}

// The freezer keeps this way in after the registry is gone: it must answer
// null then, and make the text but write nothing while one exists.
TEST(StatsText, TheShownStreamIsNullWithoutARegistryOrWhileHidden)
{
    EXPECT_EQ(vko::StatsText::shown_stream("physics", 0.06f, -1.0f, -0.8f), nullptr);
    vko::StatsText stats;
    EXPECT_EQ(vko::StatsText::shown_stream("physics", 0.06f, -1.0f, -0.8f), nullptr);
    // The text exists although null was returned, because shown_stream() requests the stream
    // before it checks the flag.
    const vko::Text *text = stats.text("physics");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->size_x(), 0.06f);
    EXPECT_EQ(text->position_y(), -0.8f);
}

TEST(StatsText, StreamsWriteIntoTheirTextsNotTheLog)
{
    vko::StatsText stats;
    auto &physics = stats.stream("physics", 0.06f, -1.0f, -0.8f);
    ::testing::internal::CaptureStderr();
    physics << "bodies " << 12 << "\n" << std::flush;
    // The control: without a line that does reach stderr, the absence of "bodies" would prove
    // nothing.
    vko::INF << "a log line\n" << std::flush;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("a log line"), std::string::npos);
    EXPECT_EQ(said.find("bodies"), std::string::npos);
}

TEST(StatsText, HandsTheFontToOldAndNewTexts)
{
    vko::StatsText stats;
    stats.set_font(font_a);
    stats.stream("first", 0.04f, -1, -1);
    EXPECT_EQ(stats.text("first")->font(), font_a);
    // This also rebuilds the existing text. Its string is empty, so the layout returns before it
    // reads the made-up font address.
    stats.set_font(font_b);
    stats.stream("second", 0.04f, -1, -1);
    EXPECT_EQ(stats.text("first")->font(), font_b);
    EXPECT_EQ(stats.text("second")->font(), font_b);
}

TEST(StatsText, ThreadsAskingAtOnceShareEachStream)
{
    vko::StatsText stats;
    const char *names[] = {"physics", "atombatcher", "render_state_freezer", "atommerger"};
    // Sized before the threads start, so each thread appends only to its own element and needs no
    // lock.
    std::vector<std::vector<std::ostream *>> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round)
                for (const char *name : names)
                    seen[t].push_back(&stats.stream(name, 0.04f, -0.9f, -0.9f));
        });
    for (std::thread &t : threads)
        t.join();
    // Each thread records 50 rounds of 4 names, 200 pointers in the same order, so whole vectors
    // can be compared.
    for (size_t t = 1; t < seen.size(); ++t)
        EXPECT_EQ(seen[t], seen[0]);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(seen[0][i], &stats.stream(names[i], 0, 0, 0));
}

} // namespace
