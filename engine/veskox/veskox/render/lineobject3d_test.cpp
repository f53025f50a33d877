#include "veskox/render/lineobject3d.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(LineObject3D, KeepsTheLinesOfEachThreadApart)
{
    vko::LineObject3D lines;
    lines.add_line({0, 0, 0}, {1, 0, 0}, 0xFF00FF00);
    std::vector<vko::LineVertex> other_before;
    std::vector<vko::LineVertex> other_after;
    std::thread worker([&] {
        lines.add_line({0, 0, 0}, {0, 0, 1}, 0x80FF0000);
        lines.add_line({0, 0, 1}, {0, 1, 1}, 0x80FF0000);
        other_before = lines.thread_lines();
        lines.clear();
        other_after = lines.thread_lines();
    });
    worker.join();
    EXPECT_EQ(other_before.size(), 4u);
    EXPECT_TRUE(other_after.empty());
    // The worker's clear left this thread's line alone.
    const std::vector<vko::LineVertex> mine = lines.thread_lines();
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].position, vko::Vector3(0, 0, 0));
    EXPECT_EQ(mine[1].position, vko::Vector3(1, 0, 0));
    EXPECT_EQ(mine[1].color, 0xFF00FF00u);
    lines.clear();
    EXPECT_TRUE(lines.thread_lines().empty());
}

TEST(LineObject3D, TakesLinesOnlyWhileItAcceptsThemAndUpToItsLimit)
{
    vko::LineObject3D lines;
    EXPECT_TRUE(lines.accepts_lines());
    lines.add_line({0, 0, 0}, {1, 0, 0}, 0xFFFFFFFF);
    lines.set_accepts_lines(false);
    lines.add_line({0, 0, 0}, {2, 0, 0}, 0xFFFFFFFF);
    // What it had stays, and a clear still empties it.
    EXPECT_EQ(lines.thread_lines().size(), 2u);
    lines.clear();
    EXPECT_TRUE(lines.thread_lines().empty());
    lines.set_accepts_lines(true);

    // The last line taken may cross the limit by its second vertex.
    const size_t lines_taken = vko::LineObject3D::MAX_THREAD_VERTICES / 2 + 1;
    for (size_t i = 0; i < lines_taken + 10; ++i)
        lines.add_line({0, 0, 0}, {1, 1, 1}, 0xFF000000);
    EXPECT_EQ(lines.thread_lines().size(), 2 * lines_taken);
}

} // namespace
