/*
 * Checks video textures on their own and the manager that pools them, with no render device and no
 * real video. Pool files are XML texts put into an in-memory file system, which the manager reads
 * through the virtual file system. Log channels are captured, because a refused entry or a missing
 * file is reported there and not by an error to the caller. A texture taken from the pool belongs
 * to the test until it is given back, while those still pooled are deleted with the manager.
 */
#include "veskox/device/videomanager.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryfilesystem.h"
#include "tests/support/tempdir.h"
#include "platform/virtualmemory.h"
#include "veskox/utility/configfile.h"
#include "veskox/device/videotexture.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using vko::ImageInfo;
using vko::VideoTexture;
using vko::testing::ChannelCapture;

// A made-up address with no video behind it: the tests hand it over and compare it, and must not
// look inside.
vko::Video *video_at(uintptr_t address) { return reinterpret_cast<vko::Video *>(address); }

TEST(VideoTexture, IsSizedColourAndListedWhileItLives)
{
    // Declared outside the inner block, so that it outlives both textures and can show that they
    // have left its list.
    vko::VideoManager manager(nullptr, false);
    {
        VideoTexture pooled(320, 200);
        // The fourth value is the bytes in a row: 320 pixels of 4 bytes make 1280.
        EXPECT_EQ(pooled.info(), (ImageInfo{10, 320, 200, 1280, 0}));
        EXPECT_EQ(pooled.version(), 3u);
        EXPECT_TRUE(pooled.color_map);
        EXPECT_EQ(pooled.video(), nullptr);
        EXPECT_EQ(pooled.pixel_bytes(), 320u * 200u * 4u);
        EXPECT_EQ(std::vector<uint8_t>(pooled.pixels(), pooled.pixels() + 8), std::vector<uint8_t>(8, 0));
        VideoTexture playing(video_at(0x10));
        // A texture made for a video, without a size, starts as a single pixel.
        EXPECT_EQ(playing.info(), (ImageInfo{10, 1, 1, 4, 0}));
        EXPECT_EQ(playing.video(), video_at(0x10));
        EXPECT_EQ(manager.textures(), (std::set<VideoTexture *>{&pooled, &playing}));
        // The updatable record takes set_info; the video's stays.
        pooled.set_info(ImageInfo{11, 2, 2, 8, 1});
        EXPECT_EQ(pooled.info(), (ImageInfo{10, 320, 200, 1280, 0}));
        EXPECT_EQ(pooled.producer()->is_dynamic(), true);
        // The producer must describe the video's own size too, not the 2 x 2 record set above.
        ImageInfo described;
        pooled.producer()->info(described);
        EXPECT_EQ(described, pooled.info());
        EXPECT_EQ(pooled.producer()->level_count(), 1u);
        EXPECT_EQ(pooled.producer()->face_count(), 1u);
    }
    EXPECT_TRUE(manager.textures().empty());
}

TEST(VideoTexture, AVideoNeedsATextureOfAtLeastOnePixel)
{
    VideoTexture texture(4, 4);
    texture.assign_video(video_at(0x20));
    EXPECT_EQ(texture.video(), video_at(0x20));
    // Taking a video raises the version from 3 to 4.
    EXPECT_EQ(texture.version(), 4u);

    VideoTexture flat(0, 4);
    EXPECT_EQ(vko::testing::message_of<std::runtime_error>([&] { flat.assign_video(video_at(0x30)); }),
              "[VideoTexture] Attempt to assign video of incompatible size to VideoTexture");
    // The video is kept although the call raised, but the version stays at 3. Callers that catch
    // the error find the texture already holding the video.
    EXPECT_EQ(flat.video(), video_at(0x30));
    EXPECT_EQ(flat.version(), 3u);
    // Clearing the video is allowed even on a texture without pixels.
    flat.assign_video(nullptr);
    EXPECT_EQ(flat.video(), nullptr);
}

// Reads copy the buffer whole when the pitches agree, else row by row, and
// never more than the request or the buffer holds.
TEST(VideoTexture, ReadsCopyRowsWithinBothBuffers)
{
    VideoTexture texture(2, 2);
    // Bytes run from 1 to 16, so a 0 in a destination can only be one the read left alone.
    for (size_t i = 0; i < texture.pixel_bytes(); ++i)
        texture.pixels()[i] = static_cast<uint8_t>(i + 1);
    const struct {
        const char *name;
        // After the first value come width, height and bytes per row. The texture itself has 8
        // bytes per row, so 12 asks for rows with 4 bytes to spare and 4 for half of each row.
        ImageInfo requested;
        size_t destination;
        std::vector<uint8_t> expected;
    } cases[] = {
        {"same pitch", {10, 2, 2, 8, 0}, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"wider rows", {10, 3, 2, 12, 0}, 24, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0}},
        {"narrower rows", {10, 1, 2, 4, 0}, 8, {1, 2, 3, 4, 9, 10, 11, 12}},
        {"more rows than the video has", {10, 2, 3, 8, 0}, 24,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"same pitch, fewer rows", {10, 2, 1, 8, 0}, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> destination(c.destination, 0);
        texture.producer()->read(destination.data(), nullptr, c.requested);
        EXPECT_EQ(destination, c.expected);
    }
}

class VideoPool : public ::testing::Test {
protected:
    // The manager finds pool files through the virtual file system's instance, so the root must be
    // set before a test loads one.
    void SetUp() override { vfs.set_root(&files, false); }
    void load(const std::string &text)
    {
        files.add("data/settings/video_texture_pool.xml", text);
        manager.load_pool("data/settings/video_texture_pool.xml");
    }
    static std::pair<uint32_t, uint32_t> size_of(VideoTexture *texture)
    {
        // Null reads as 0 x 0, a size the pool refuses, so it cannot be mistaken for a pooled
        // texture.
        return texture ? std::make_pair(texture->info().width, texture->info().height) : std::make_pair(0u, 0u);
    }

    // Members are destroyed in reverse order: the manager goes first, and the files outlive the
    // file system that points at them.
    vko::testing::MemoryFileSystem files;
    vko::VirtualFileSystem vfs;
    vko::VideoManager manager{nullptr, false};
};

TEST_F(VideoPool, HandsOutTheSmallestFirstAndTheFirstOfEqualAreas)
{
    // The areas are 131072, 65536, 65536 and 90000 pixels. The element named "any" counts as well,
    // since only the size attributes are read.
    load("<pool><texture size_x=\"512\" size_y=\"256\"/><texture size_x=\"256\" size_y=\"256\"/>"
         "<any size_x=\"128\" size_y=\"512\"/><texture size_x=\"300\" size_y=\"300\"/></pool>");
    ASSERT_EQ(manager.pool().size(), 4u);
    EXPECT_EQ(manager.textures().size(), 4u);
    const std::pair<uint32_t, uint32_t> order[] = {{256, 256}, {128, 512}, {300, 300}, {512, 256}};
    // Owns what was taken, as the manager no longer deletes it. Being local, it is emptied before
    // the fixture's manager goes.
    std::vector<std::unique_ptr<VideoTexture>> taken;
    for (const auto &size : order) {
        // A fresh capture per round, so the text compared is that of one call.
        ChannelCapture info(vko::INF);
        taken.emplace_back(manager.take_from_pool(video_at(0x40)));
        EXPECT_EQ(size_of(taken.back().get()), size);
        EXPECT_EQ(taken.back()->video(), video_at(0x40));
        EXPECT_EQ(info.text(), "[VideoManager] Gave video texture from pool\n");
    }
    ChannelCapture info(vko::INF);
    // An empty pool gives null and logs nothing, so the capture is still empty when the return
    // below is checked.
    EXPECT_EQ(manager.take_from_pool(video_at(0x40)), nullptr);
    EXPECT_EQ(info.text(), "");

    // release() hands ownership back: the pool deletes its textures, and a pointer still held here
    // would delete this one twice.
    manager.return_to_pool(taken.back().release());
    EXPECT_EQ(info.text(), "[VideoManager] Received video texture to pool\n");
    ASSERT_EQ(manager.pool().size(), 1u);
    EXPECT_EQ(manager.pool()[0]->video(), nullptr);
}

TEST_F(VideoPool, EntriesWithoutSizesAndSidesOutOfRangeAreLoggedAndSkipped)
{
    const struct {
        const char *name;
        const char *entries;
        const char *error;
    } cases[] = {
        {"no size_y", "<t size_x=\"64\"/>", "[VideoManager] Missing size parameter for texture\n"},
        {"no size at all", "<t/>", "[VideoManager] Missing size parameter for texture\n"},
        {"a zero side", "<t size_x=\"0\" size_y=\"64\"/>",
         "[VideoManager] Video texture of 0 x 64 in data/settings/video_texture_pool.xml refused: sides lie in 1 to "
         "8192\n"},
        {"a negative side", "<t size_x=\"64\" size_y=\"-2\"/>",
         "[VideoManager] Video texture of 64 x -2 in data/settings/video_texture_pool.xml refused: sides lie in 1 to "
         "8192\n"},
        {"a huge side", "<t size_x=\"65536\" size_y=\"65536\"/>",
         "[VideoManager] Video texture of 65536 x 65536 in data/settings/video_texture_pool.xml refused: sides lie "
         "in 1 to 8192\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ChannelCapture errors(vko::ERR);
        // A valid entry at the largest allowed side goes first, showing that 8192 itself is
        // accepted and that a bad neighbour does not spoil it.
        load(std::string("<pool><t size_x=\"8192\" size_y=\"1\"/>") + c.entries + "</pool>");
        EXPECT_EQ(errors.text(), c.error);
        ASSERT_FALSE(manager.pool().empty());
        // The pool keeps growing from case to case, so only its last texture is looked at; it
        // would be another size had the bad entry been added.
        EXPECT_EQ(size_of(manager.pool().back()), std::make_pair(8192u, 1u));
    }
}

TEST(VideoPoolBound, EntriesPastTheBoundAreRefusedInOneLine)
{
    // At 4 bytes a pixel, 8192 x 8192 takes 256 MB, so each of the four is too large for 128 MB by
    // itself. Under 2 MB the two 1024 x 256 textures take 1 MB each and leave no room even for the
    // last pixel, so two are refused. 512 x 512 is exactly 1 MB and fits a bound of 1 MB.
    const struct {
        const char *name;
        const char *settings;  // empty: no settings file
        std::string entries;
        std::vector<std::pair<uint32_t, uint32_t>> pooled;
        const char *error;
    } cases[] = {
        {"four of the largest side under the default", "",
         "<t size_x=\"8192\" size_y=\"8192\"/><t size_x=\"8192\" size_y=\"8192\"/>"
         "<t size_x=\"8192\" size_y=\"8192\"/><t size_x=\"8192\" size_y=\"8192\"/>",
         {},
         "[VideoManager] Video textures in data/settings/video_texture_pool.xml refused past the pool's bound of 128 "
         "MB (video_texture_pool_max_mb): 4\n"},
        {"a smaller one after a refused one still fits", "video_texture_pool_max_mb = 2",
         "<t size_x=\"1024\" size_y=\"256\"/><t size_x=\"8192\" size_y=\"1024\"/>"
         "<t size_x=\"1024\" size_y=\"256\"/><t size_x=\"1\" size_y=\"1\"/>",
         {{1024, 256}, {1024, 256}},
         "[VideoManager] Video textures in data/settings/video_texture_pool.xml refused past the pool's bound of 2 "
         "MB (video_texture_pool_max_mb): 2\n"},
        {"a negative bound holds nothing", "video_texture_pool_max_mb = -5", "<t size_x=\"1\" size_y=\"1\"/>", {},
         "[VideoManager] Video textures in data/settings/video_texture_pool.xml refused past the pool's bound of 0 "
         "MB (video_texture_pool_max_mb): 1\n"},
        {"within the bound nothing is said", "video_texture_pool_max_mb = 1",
         "<t size_x=\"512\" size_y=\"512\"/>", {{512, 512}}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vko::testing::TempDir scratch;
        // With empty settings the file holds just the section line, so the pool falls back on its
        // default bound.
        scratch.write("veskox.cfg", std::string("[all]\n") + c.settings + "\n");
        // The bound is read while the pool file loads, so the settings have to be in place before
        // that.
        vko::ConfigFile::load(scratch / "veskox.cfg", {});
        vko::testing::MemoryFileSystem files;
        files.add("data/settings/video_texture_pool.xml", "<pool>" + c.entries + "</pool>");
        vko::VirtualFileSystem vfs;
        vfs.set_root(&files, false);
        // A new manager for each case, since textures already pooled would use up part of the
        // bound.
        vko::VideoManager manager(nullptr, false);
        // Taken just before loading, so that the growth checked at the end is that of the load.
        const uint64_t resident = vko::platform::memory_status().process_resident;
        ChannelCapture errors(vko::ERR);
        manager.load_pool("data/settings/video_texture_pool.xml");
        // Dropped as soon as the load is done, so that no setting carries over into the next case
        // or test.
        vko::ConfigFile::destroy();
        EXPECT_EQ(errors.text(), c.error);
        std::vector<std::pair<uint32_t, uint32_t>> sizes;
        for (VideoTexture *texture : manager.pool())
            sizes.push_back({texture->info().width, texture->info().height});
        EXPECT_EQ(sizes, c.pooled);
        // The first case asks for 1 GB in all. Growth below the default bound shows that refused
        // entries were not allocated and then thrown away.
        EXPECT_LT(vko::platform::memory_status().process_resident,
                  resident + (uint64_t(vko::VideoManager::POOL_MAX_MB) << 20));
    }
}

TEST_F(VideoPool, AMissingFileLeavesThePoolEmpty)
{
    ChannelCapture errors(vko::ERR);
    // Nothing was added to the file system, so the path does not exist; the call logs that and
    // returns without raising.
    manager.load_pool("data/settings/video_texture_pool.xml");
    EXPECT_EQ(errors.text(), "[VideoManager] Unable to open video texture pool xml "
                             "data/settings/video_texture_pool.xml, no textures added to pool\n");
    EXPECT_TRUE(manager.pool().empty());
    EXPECT_EQ(manager.take_from_pool(video_at(0x40)), nullptr);
}

} // namespace
