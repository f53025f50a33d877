/*
 * Checks how a key track finds the keys around a time, takes new keys, loads and saves its record,
 * and behaves with empty, truncated or odd data. Tracks are built by track(), or from raw bytes by
 * record() and reader(), and mostly searched through find(), which reduces the found keys to their
 * values. A cached track remembers its last pair, so the order of searches within a test matters:
 * an earlier one can decide which interval answers at a key's own time.
 */
#include "veskox/math/controllerkeys.h"

#include "tests/support/errortext.h"
#include "veskox/files/datastore.h"
#include "veskox/math/vector2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The values of the keys the search found.
template <class Track>
bool find(Track &t, float time, float &previous, float &next, float *fraction = nullptr, float *span = nullptr)
{
    // The time -99 is filler: a successful search overwrites the whole key, and a failed one
    // returns before the values are copied back.
    vko::ControllerKey<float> p{-99, previous};
    vko::ControllerKey<float> n{-99, next};
    if (!t.find_interval(time, p, n, fraction, span))
        return false;
    previous = p.value;
    next = n.value;
    return true;
}

using Key = vko::ControllerKey<float>;
using FloatKeys = vko::ControllerKeys<Key>;

// Builds a cached track that is ready to search. The empty flag has to be cleared by hand, because
// it starts set and set_keys leaves it alone. The range is not derived from the keys either, so a
// case can let it begin or end away from them.
FloatKeys track(bool loop, float start, float end, std::vector<Key> keys)
{
    FloatKeys t;
    t.loop = loop;
    t.start = start;
    t.end = end;
    t.empty = false;
    t.set_keys(std::move(keys));
    return t;
}

// One search and its expected answer. previous and next are key values, not times; span is the
// length of the interval in time.
struct LookupCase {
    const char *what;
    bool loop;
    float start;
    float end;
    std::vector<Key> keys;
    float time;
    float previous;
    float next;
    float fraction;
    float span;
};

TEST(ControllerKeys, FindsTheKeysAroundATime)
{
    // Both lists are used with the range 0 to 10, but the second ends at 5, which leaves a stretch
    // that only a loop can bridge back to the first key.
    const std::vector<Key> three = {{0, 10}, {5, 20}, {10, 40}};
    const std::vector<Key> two = {{0, 1}, {5, 2}};
    // Time 12 wraps to fmod(12, 10) = 2, between the keys at 0 and 5, so the fraction is 0.4. Time
    // -3 wraps to 7, past the last key at 5; the first key then counts as lying at 10, giving (7 -
    // 5) / 5 = 0.4. When the first key lies at 0 but the range starts at 2, that lead of 2 moves
    // it on to 12: the span is 12 - 6 = 6 and the fraction (8 - 6) / 6.
    const LookupCase cases[] = {
        {"before the first key", false, 0, 10, three, -1, 10, 10, 0, 0},
        {"at the first key", false, 0, 10, three, 0, 10, 10, 0, 0},
        {"between keys", false, 0, 10, three, 2.5f, 10, 20, 0.5f, 5},
        {"at a later key: the interval ending there", false, 0, 10, three, 5, 10, 20, 1, 5},
        {"at the last key", false, 0, 10, three, 10, 20, 40, 1, 5},
        {"after the last key", false, 0, 10, three, 12, 40, 40, 0, 0},
        {"a single key", false, 3, 3, {{3, 7}}, 4, 7, 7, 0, 0},
        {"looped from above the range", true, 0, 10, two, 12, 1, 2, 0.4f, 5},
        {"looped from below the range", true, 0, 10, two, -3, 2, 1, 0.4f, 5},
        {"looped onto a key", true, 0, 10, two, 25, 1, 2, 1, 5},
        {"looping past the last key heads for the first at the end", true, 0, 10, two, 7, 2, 1, 0.4f, 5},
        {"inside the range is not wrapped", true, 0, 10, two, 10, 2, 1, 1, 5},
        {"first key after the start: the end alone", true, 0, 10, {{2, 1}, {6, 3}}, 8, 3, 1, 0.5f, 4},
        {"first key before the start: the end plus the lead", true, 2, 10, {{0, 1}, {6, 3}}, 8, 3, 1, 2.0f / 6, 6},
        {"a tiny loop range goes to the first key", true, 1, 1.000005f, {{1, 5}, {3, 7}}, 2, 5, 5, 0, 0},
        {"keys closer than a millionth", false, 0, 1, {{0, 1}, {0.0000005f, 3}}, 0.0000004f, 1, 3, 0, 0.0000005f},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy answers as a fresh track even when its source remembered a
        // pair that would answer otherwise, and whatever happens to the
        // source afterwards; the track without the cache answers the same.
        FloatKeys fresh = track(c.loop, c.start, c.end, c.keys);
        FloatKeys source = track(c.loop, c.start, c.end, c.keys);
        float ignored;
        // The pair that answers the second of these searches is the one source still remembers
        // when it is copied.
        ASSERT_TRUE(find(source, c.time + 1.5f, ignored, ignored));
        ASSERT_TRUE(find(source, c.time - 0.25f, ignored, ignored));
        FloatKeys copied(source);
        // This track already has a key and a remembered pair, so the assignment must replace the
        // one and forget the other.
        FloatKeys assigned = track(false, 0, 0, {{0, 0}});
        ASSERT_TRUE(find(assigned, 0, ignored, ignored));
        assigned = source;
        // If a copy shared its keys with source, it would now find the value -1.
        source.set_keys({{c.time, -1}});
        // track() returns the cached type, so the same fields are filled in by hand here.
        vko::ControllerKeys<Key, false> uncached;
        uncached.loop = c.loop;
        uncached.start = c.start;
        uncached.end = c.end;
        uncached.empty = false;
        uncached.set_keys(c.keys);

        auto check = [&](const char *which, auto &t) {
            SCOPED_TRACE(which);
            // No case expects -99, so an output that the search failed to write stands out.
            float previous = -99;
            float next = -99;
            float fraction = -99;
            float span = -99;
            // A failed ASSERT leaves only this lambda, so the checks of the other tracks still
            // run.
            ASSERT_TRUE(find(t, c.time, previous, next, &fraction, &span));
            EXPECT_FLOAT_EQ(previous, c.previous);
            EXPECT_FLOAT_EQ(next, c.next);
            EXPECT_NEAR(fraction, c.fraction, 1e-5);
            EXPECT_NEAR(span, c.span, 1e-5);
        };
        check("fresh", fresh);
        check("copied", copied);
        check("assigned", assigned);
        check("without the cache", uncached);
    }
}

TEST(ControllerKeys, SetKeyInsertsReplacesAndWidensTheRange)
{
    // The track starts empty with a range of 0 to 0. The first key must replace that range instead
    // of widening it, or start would stay at 0 after the key at 5.
    vko::ControllerKeys<vko::ControllerKey<vko::Vector2>> t;
    struct Step {
        float time;
        float value;
        float start;
        float end;
        std::vector<float> times;
    } steps[] = {
        {5, 1, 5, 5, {5}},         // the first key sets both ends
        {2, 2, 2, 5, {2, 5}},      // before: inserted, the range widens
        {5, 3, 2, 5, {2, 5}},      // the same time: replaced, the range stays
        {3, 4, 2, 5, {2, 3, 5}},   // between
        {9, 5, 2, 9, {2, 3, 5, 9}} // after
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.time);
        t.set_key({step.time, {step.value, -step.value}});
        EXPECT_FALSE(t.empty);
        EXPECT_EQ(t.start, step.start);
        EXPECT_EQ(t.end, step.end);
        std::vector<float> times;
        for (const auto &key : t.keys())
            times.push_back(key.time);
        EXPECT_EQ(times, step.times);
        // The new key answers at once, whatever pair was remembered.
        vko::ControllerKey<vko::Vector2> previous{};
        vko::ControllerKey<vko::Vector2> next{};
        // The search takes the first key not below the time, so the new key comes back as next
        // even when it is the first or the only one.
        ASSERT_TRUE(t.find_interval(step.time, previous, next));
        EXPECT_EQ(next.value.x, step.value);
    }
    // set_key leaves the loop flag alone.
    EXPECT_FALSE(t.loop);
}

// Channels are evaluated from worker threads: one shared track, searched
// from several threads at once at scattered times, blends every time as the
// track without the cache does (at a key's own time the remembered pair may
// be the interval after it, which blends to the same value).
TEST(ControllerKeys, SearchesFromSeveralThreadsAgree)
{
    std::vector<Key> keys;
    // The values are squares, so the slope differs from one interval to the next and a blend over
    // the wrong interval shows.
    for (int i = 0; i < 64; ++i)
        keys.push_back({static_cast<float>(i), static_cast<float>(i * i)});
    FloatKeys shared = track(true, 0, 63, keys);
    vko::ControllerKeys<Key, false> reference;
    reference.loop = true;
    // start keeps its default of 0, so both tracks loop over 0 to 63.
    reference.end = 63;
    reference.empty = false;
    reference.set_keys(keys);

    // The threads only count disagreements; the single check runs after they have ended.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        // seed is captured by value because the loop changes it while the threads run; the tracks
        // and the counter are shared by reference.
        threads.emplace_back([&, seed] {
            unsigned state = seed;
            for (int i = 0; i < 20000; ++i) {
                // Unsigned arithmetic wraps, so each seed gives a repeatable sequence. The times
                // run from -10 to 79.99 and so fall inside the loop range and on both sides of it.
                state = state * 1664525u + 1013904223u;
                const float time = static_cast<float>(state % 9000) / 100.0f - 10.0f;
                float a, b, f, span, ra, rb, rf, rspan;
                find(shared, time, a, b, &f, &span);
                find(reference, time, ra, rb, &rf, &rspan);
                // The blends are compared, not the pairs. At time 5 one track may answer with keys
                // 5 and 6 at fraction 0 and the other with keys 4 and 5 at fraction 1; both give
                // 25.
                if (a * (1 - f) + b * f != ra * (1 - rf) + rb * rf)
                    ++mismatches;
            }
        });
    }
    // Joining makes the count final and keeps the tracks alive until no thread uses them.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(ControllerKeys, FindsNothingWhenEmptyAndLeavesTheOutputs)
{
    // Three ways to have nothing to find: a default track, keys with the empty flag set, and a
    // cleared flag without keys. The last must be caught before the search, which reads the first
    // key and computes the key count minus one.
    FloatKeys fresh;
    FloatKeys flagged = track(false, 0, 1, {{0, 1}, {1, 2}});
    flagged.empty = true;
    FloatKeys keyless = track(false, 0, 1, {});
    for (FloatKeys *t : {&fresh, &flagged, &keyless}) {
        float previous = 5;
        float next = 6;
        float fraction = 7;
        EXPECT_FALSE(find(*t, 0.5f, previous, next, &fraction));
        EXPECT_EQ(previous, 5);
        EXPECT_EQ(next, 6);
        EXPECT_EQ(fraction, 7);
    }
}

TEST(ControllerKeys, TheLastPairAnswersTimesWithinIt)
{
    FloatKeys t = track(false, 0, 10, {{0, 10}, {5, 20}, {10, 40}});
    float previous;
    float next;
    float fraction;
    // Leaves positions 1 and 2, the keys at 5 and 10, as the remembered pair.
    ASSERT_TRUE(find(t, 7, previous, next, &fraction));
    // A search would pair the keys at 0 and 5 for time 5; the remembered pair
    // (5, 10) holds it too and answers first.
    ASSERT_TRUE(find(t, 5, previous, next, &fraction));
    EXPECT_EQ(previous, 20);
    EXPECT_EQ(next, 40);
    // The fraction is (5 - 5) / 5 = 0 and selects the value 20. A new search would give fraction 1
    // of the interval before, which blends to 20 as well.
    EXPECT_EQ(fraction, 0);
    // Outside the pair a new search runs.
    ASSERT_TRUE(find(t, 2.5f, previous, next, &fraction));
    EXPECT_EQ(previous, 10);
    EXPECT_EQ(next, 20);
    EXPECT_FLOAT_EQ(fraction, 0.5f);
}

TEST(ControllerKeys, NewKeysForgetTheLastPair)
{
    FloatKeys t = track(false, 0, 10, {{0, 10}, {5, 20}, {8, 30}, {10, 40}});
    float previous;
    float next;
    // Time 9 lies between the keys at positions 2 and 3, which the shorter list set next does not
    // have.
    ASSERT_TRUE(find(t, 9, previous, next));
    t.set_keys({{0, 1}, {10, 2}});
    ASSERT_TRUE(find(t, 9, previous, next));
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(next, 2);
}

// Lays out the bytes in the order load reads them: four header fields of 4 bytes, then 8 bytes per
// key. count is passed apart from the keys so that a record can claim more than it holds.
std::string record(uint32_t flags, float start, float end, uint32_t count, const std::vector<Key> &keys)
{
    std::string bytes;
    auto put = [&](const void *p, size_t n) { bytes.append(static_cast<const char *>(p), n); };
    put(&flags, 4);
    put(&start, 4);
    put(&end, 4);
    put(&count, 4);
    for (const Key &k : keys) {
        put(&k.time, 4);
        put(&k.value, 4);
    }
    return bytes;
}

vko::Archive reader(const std::string &bytes)
{
    auto *store = new vko::MemoryDataStore();
    store->write(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The expected error messages below quote this archive name.
    return vko::Archive("keys.vesko", store, 0, bytes.size(), false);
}

TEST(ControllerKeys, LoadsAndSavesTheRecord)
{
    // Bit 0 is empty and bit 1 is loop; load drops the other bits. So 0xFFFFFFFC, with both low
    // bits clear, is saved as 0, and 0x80000006, with bit 1 set, as 2.
    struct Case {
        uint32_t flags;
        bool loop;
        bool empty;
        uint32_t saved_flags;
    } cases[] = {{0, false, false, 0}, {1, false, true, 1}, {2, true, false, 2}, {3, true, true, 3},
                 {0xFFFFFFFC, false, false, 0}, {0x80000006, true, false, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        const std::vector<Key> keys = {{0.5f, -1}, {2, 3.25f}};
        vko::Archive in = reader(record(c.flags, 0.5f, 2, 2, keys));
        FloatKeys t;
        vko::ReferenceMap references;
        t.load(in, references);
        // 16 bytes of header and two keys of 8 bytes each.
        EXPECT_EQ(in.position(), 32u);
        EXPECT_EQ(t.loop, c.loop);
        EXPECT_EQ(t.empty, c.empty);
        EXPECT_EQ(t.start, 0.5f);
        EXPECT_EQ(t.end, 2);
        // The keys are loaded even when the record is flagged empty, so saving can write them
        // back.
        ASSERT_EQ(t.keys().size(), 2u);
        EXPECT_EQ(t.keys()[1].time, 2);
        EXPECT_EQ(t.keys()[1].value, 3.25f);

        auto *out_store = new vko::MemoryDataStore();
        vko::Archive out("out", out_store, 0, 0, true);
        t.save(out, references);
        std::string written(out_store->size(), '\0');
        out_store->read(0, written.data(), static_cast<uint32_t>(written.size()));
        EXPECT_EQ(written, record(c.saved_flags, 0.5f, 2, 2, keys));
    }
}

TEST(ControllerKeys, RefusesRecordsTheDataCannotHold)
{
    const std::vector<Key> two = {{0, 1}, {1, 2}};
    // 16 bytes of header plus 16 of keys. Cutting off 8 leaves 8 after the header, and cutting off
    // 2 leaves 14; both are too few for two keys.
    const std::string good = record(0, 0, 1, 2, two);
    struct Case {
        const char *what;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"no header", "", "Archive::checked_read() Attempt to read past end of archive 'keys.vesko'"},
        {"half a header", good.substr(0, 10), "Archive::checked_read() Attempt to read past end of archive 'keys.vesko'"},
        {"one key short", good.substr(0, good.size() - 8),
         "[ControllerKeys] 2 keys do not fit in the 8 bytes left of 'keys.vesko'"},
        {"a key cut in half", good.substr(0, good.size() - 2),
         "[ControllerKeys] 2 keys do not fit in the 14 bytes left of 'keys.vesko'"},
        {"a count far beyond the data", record(0, 0, 1, 0xFFFFFFFF, two),
         "[ControllerKeys] 4294967295 keys do not fit in the 16 bytes left of 'keys.vesko'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Flag, range and keys all differ from those in the records, so a partly applied load
        // would show.
        FloatKeys t = track(true, 3, 4, {{3, 9}});
        vko::Archive in = reader(c.bytes);
        EXPECT_EQ(vko::testing::message_of<std::range_error>([&] {
            vko::ReferenceMap references;
            t.load(in, references);
        }), c.message);
        // A refused record changes nothing.
        EXPECT_TRUE(t.loop);
        EXPECT_FALSE(t.empty);
        EXPECT_EQ(t.start, 3);
        ASSERT_EQ(t.keys().size(), 1u);
        float previous;
        float next;
        // Time 3.5 is past the only key but inside the loop range, so that key is found on both
        // sides.
        ASSERT_TRUE(find(t, 3.5f, previous, next));
        EXPECT_EQ(previous, 9);
    }
}

TEST(ControllerKeys, OddTimesFromDataStayInsideTheKeys)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Unsorted keys, NaN and infinite times and ranges: wrong answers are
    // acceptable, reads outside the keys are not.
    const std::vector<std::vector<Key>> key_sets = {{{5, 1}, {0, 2}, {3, 3}}, {{nan, 1}, {0, 2}}, {{-inf, 1}, {inf, 2}}};
    // With loop set, the reversed range 10 to 0 has a length of -10, so the search skips fmod and
    // falls back to the first key's time.
    const float ranges[][2] = {{0, 10}, {nan, 1}, {0, inf}, {-inf, inf}, {10, 0}};
    // A NaN time fails each comparison, so the remembered pair is passed over and the binary
    // search ends at position 0.
    const float times[] = {-1, 0, 2, 4, 11, nan, inf, -inf};
    for (const auto &keys : key_sets)
        for (const auto &range : ranges)
            for (bool loop : {false, true}) {
                // One track serves all the times in turn, so the pair remembered from one odd time
                // is tried against the next.
                FloatKeys t = track(loop, range[0], range[1], keys);
                for (float time : times) {
                    float previous = 0;
                    float next = 0;
                    float fraction = 0;
                    EXPECT_TRUE(find(t, time, previous, next, &fraction));
                }
            }
}

} // namespace
