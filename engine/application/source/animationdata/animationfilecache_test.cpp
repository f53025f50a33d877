/*
 * Drives the cache with generated blobs written to a test disk and checks its counts, pool total
 * and error texts. Each test gets its own fixture, so its cache starts empty and the inflation
 * counts start at 0. The sizes given to the helper are inflated sizes, the ones the pool adds up,
 * not the sizes on disk. Several tests call acquire again just to look at a record, which also
 * adds a reference.
 */
#include "animationdata/animationfilecache.h"

#include "tests/support/animationblobs.h"
#include "tests/support/diskvfs.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/inplace.h"
#include "veskox/utility/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using animation::AnimationFileCache;
using vko::idstring;
using vko::testing::blob_of_size;
using vko::testing::stored_form;

// Blob files of chosen sizes under "/anim/", read through the process's
// file system.
struct AnimationFileCacheTest : ::testing::Test {
    vko::testing::DiskVFS disk;
    AnimationFileCache cache;

    // The file is written relative to the test disk's root, while the returned name has a leading
    // '/'; the cache must be given the returned form.
    idstring file(const std::string &name, uint32_t size)
    {
        disk.dir.write("anim/" + name, stored_form(blob_of_size(size)));
        return idstring("/anim/" + name);
    }
    // Whether the call raised a DataError (a file's fault) or another engine
    // error (the cache's own state), and its text.
    std::pair<bool, std::string> raised_by(const std::function<void()> &call)
    {
        try {
            // Handlers are tried in order, so a DataError gives true even where it is an engine
            // error as well. Exceptions of other types pass through and fail the test.
            call();
        } catch (const vko::DataError &error) {
            return {true, error.what()};
        } catch (const vko::ErrorWithCStack &error) {
            return {false, error.what()};
        }
        // A call that raises nothing gives a text that no expected row has, so it cannot pass for
        // an engine error.
        return {false, "(nothing raised)"};
    }
};

TEST_F(AnimationFileCacheTest, AUseInflatesOnceAndTheLastUnuseParks)
{
    const idstring walk = file("walk.blb", 1000);
    animation::AnimationFileRecord &record = cache.acquire(walk);
    // acquire reads the stored bytes but inflates nothing; that waits for the first use.
    EXPECT_FALSE(record.loaded);
    EXPECT_EQ(record.compressed_size, stored_form(blob_of_size(1000)).size());
    EXPECT_EQ(&cache.acquire(walk), &record); // a second reference shares the record

    // Each row gives one call and the state expected after it. The uses go 1, 0, 1, 2, 1, 0, so
    // the blob is parked after the second and the last row, while the inflations stay at 1 because
    // the pool gives the blob back.
    struct Step {
        const char *what;
        bool use;
        bool loaded;
        size_t parked;
        size_t inflations;
    } steps[] = {
        {"use", true, true, 0, 1},     {"unuse", false, true, 1000, 1}, {"use from the pool", true, true, 0, 1},
        {"use again", true, true, 0, 1}, {"unuse", false, true, 0, 1},   {"last unuse", false, true, 1000, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.use)
            EXPECT_EQ(&cache.use(walk), &record);
        else
            cache.unuse(walk);
        EXPECT_EQ(record.loaded, s.loaded);
        EXPECT_EQ(cache.parked_bytes(), s.parked);
        EXPECT_EQ(cache.inflations(), s.inflations);
    }
    // The blob is parked here, yet still inflated, so root can be read. The test track's x equals
    // the sampled argument.
    EXPECT_EQ(record.root->positions.span(record.blob)[0].data(record.blob).sample(3, record.blob),
              vko::Vector3(3, 0, 0));
    // Two references were taken above, so this one leaves the record in place.
    cache.release(walk);
    EXPECT_TRUE(cache.holds(walk));
    cache.release(walk); // the last reference takes the record out of the pool
    EXPECT_FALSE(cache.holds(walk));
    EXPECT_EQ(cache.parked_bytes(), 0u);
}

TEST_F(AnimationFileCacheTest, LargeBlobsAreUnloadedAndThePoolEvictsTheOldestFirst)
{
    // One byte over the limit, 51201, so the last unuse unloads the blob instead of parking it.
    const idstring large = file("large.blb", AnimationFileCache::PARK_LIMIT + 1);
    cache.acquire(large);
    cache.use(large);
    cache.unuse(large);
    EXPECT_FALSE(cache.acquire(large).loaded);
    EXPECT_EQ(cache.parked_bytes(), 0u);

    std::vector<idstring> parked;
    // All five are in use before the first is given back, so the order of the unuse calls below
    // alone decides which blob is oldest.
    for (int i = 0; i < 5; ++i) {
        parked.push_back(file("parked" + std::to_string(i) + ".blb", AnimationFileCache::PARK_LIMIT));
        cache.acquire(parked.back());
        cache.use(parked.back());
    }
    // The fourth unuse brings the pool to 4 x 51200 = 204800, which is the limit and evicts
    // nothing. The fifth would make 256000, so the first blob is unloaded.
    struct Case {
        size_t unused;             // parked so far, oldest first
        size_t parked_bytes;
        std::vector<bool> loaded;  // of the five
    } cases[] = {
        {1, 51200, {true, true, true, true, true}},
        {4, 204800, {true, true, true, true, true}},
        {5, 204800, {false, true, true, true, true}},
    };
    // Carried from case to case, so each one gives back just the blobs the earlier ones have not:
    // one, then three, then one.
    size_t done = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unused);
        for (; done < c.unused; ++done)
            cache.unuse(parked[done]);
        EXPECT_EQ(cache.parked_bytes(), c.parked_bytes);
        for (size_t i = 0; i < parked.size(); ++i)
            EXPECT_EQ(cache.acquire(parked[i]).loaded, c.loaded[i]) << i;
    }
    // A parked blob taken back leaves the pool: the next park evicts none.
    cache.use(parked[1]);
    // One blob of 51200 left the pool: 204800 - 51200 = 153600.
    EXPECT_EQ(cache.parked_bytes(), 153600u);
    // One inflation for the large blob and five for the others; taking a parked one back adds
    // none.
    EXPECT_EQ(cache.inflations(), 6u);
}

// What the files bring (missing, damaged, no compiled form, no entry) is a
// DataError, which the call that first plays the animation reports; misuse
// of the cache's counts stays an engine error.
TEST_F(AnimationFileCacheTest, RefusalsLeaveTheCacheAsItWas)
{
    const idstring walk = file("walk.blb", 400);
    // Acquired but not used, so its use count is 0 and the "unuse below 0" row is refused.
    cache.acquire(walk);
    const idstring missing("\\anim\\missing.blb"); // named as the data tree has it, '/' between folders
    // Succeeds although no such file was written; the failure shows when the file is used.
    cache.acquire(missing);
    std::string damaged_bytes = blob_of_size(400);
    // Overwrites the blob's first word before it is compressed, so the stored form still inflates
    // and the check of the blob itself refuses it.
    vko::testing::put_word(damaged_bytes, 0, 0x12345678);
    disk.dir.write("anim/damaged.blb", stored_form(damaged_bytes));
    const idstring damaged("/anim/damaged.blb");
    cache.acquire(damaged);
    const idstring uncompiled("/anim/run.vesko");
    cache.acquire(uncompiled);
    // The rows run in order on one cache: each "unuse after" row shows that the failed use before
    // it took no count.
    struct Case {
        const char *what;
        std::function<void()> call;
        bool data;
        std::string message;
    } cases[] = {
        {"use of an unknown file", [&] { cache.use(idstring("nope.blb")); }, false,
         "engine/application/source/animation/animationset:250 it != _database.end() Animation not preloaded nope.blb"},
        {"unuse of an unknown file", [&] { cache.unuse(idstring("nope.blb")); }, false,
         "engine/application/source/animation/animationset:260 it != _database.end() "},
        {"unuse below 0", [&] { cache.unuse(walk); }, false,
         "engine/application/source/animation/animationset:263 it->second.use_count >= 0 "},
        {"use of a file that did not open", [&] { cache.use(missing); }, true,
         "Animation file anim/missing.blb could not be read"},
        {"unuse after the failed use", [&] { cache.unuse(missing); }, false,
         "engine/application/source/animation/animationset:263 it->second.use_count >= 0 "},
        {"use of a damaged blob", [&] { cache.use(damaged); }, true,
         "Damaged animation blob anim/damaged.blb: not an animation blob"},
        {"unuse after the damaged use", [&] { cache.unuse(damaged); }, false,
         "engine/application/source/animation/animationset:263 it->second.use_count >= 0 "},
        {"use of a scene file without its compiled blob", [&] { cache.use(uncompiled); }, true,
         "Animation file anim/run.vesko could not be read"},
        {"a name the database lacks", [&] { cache.acquire(idstring("walk")); }, true,
         "engine/application/source/animation/animationset:130 entry.valid() Animation not found in database walk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raised_by(c.call), std::make_pair(c.data, c.message));
    }
    EXPECT_EQ(cache.inflations(), 0u) << "a damaged blob counts no inflation";
    EXPECT_FALSE(cache.acquire(damaged).loaded);
    // This would raise if the refused unuse had lowered the count to -1, since one use would then
    // bring it just to 0.
    cache.use(walk);
    cache.unuse(walk);
    EXPECT_EQ(cache.parked_bytes(), 400u);
    // The database lookup failed before a record was made, unlike the missing file, whose record
    // exists.
    EXPECT_FALSE(cache.holds(idstring("walk")));
}

// A file released while an animation samples it stays until its last use.
TEST_F(AnimationFileCacheTest, AFileReleasedInUseStaysUntilItsLastUnuse)
{
    const idstring walk = file("walk.blb", 2000);
    cache.acquire(walk);
    const animation::AnimationFileRecord &record = cache.use(walk);
    // References drop to 0 while one use remains, so the record and its blob must survive for the
    // sampling below.
    cache.release(walk);
    EXPECT_TRUE(cache.holds(walk));
    EXPECT_EQ(record.root->positions.span(record.blob)[0].data(record.blob).sample(2.5f, record.blob),
              vko::Vector3(2.5f, 0, 0));
    cache.unuse(walk);
    EXPECT_FALSE(cache.holds(walk));
    // 2000 bytes would fit the pool, but with no reference left the record is erased instead of
    // parked.
    EXPECT_EQ(cache.parked_bytes(), 0u);
}

// A ".vesko" name reads the compiled blob beside its source.
TEST_F(AnimationFileCacheTest, SceneFileNamesReadTheirCompiledBlob)
{
    EXPECT_EQ(vko::inplace::blob_name("/anim/run.vesko", vko::PLATFORM_WIN32), "compiled\\win32\\anim\\run.blb");
    // Just the compiled file is written, with no source beside it, so the name must have been
    // turned into this path for the use to succeed.
    disk.dir.write("compiled/win32/anim/run.blb", stored_form(blob_of_size(300)));
    cache.acquire(idstring("/anim/run.vesko"));
    EXPECT_EQ(cache.use(idstring("/anim/run.vesko")).blob_size(), 300u);
}

} // namespace
