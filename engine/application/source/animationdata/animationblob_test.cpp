/*
 * Exercises animation blobs from building to loading, refusal and rewriting. Most tests start from
 * the fixture pair `walk.blob`, the plain block, and `walk.blb`, its stored form, and patch single
 * words at fixed offsets. Those offsets follow from the layout: the header takes bytes 0 to 15
 * (tag, version, base, size), the root's length lies at 16, and five arrays follow as count and
 * address, with addresses at 24, 32, 40, 48 and 56. A change to the root record or the header
 * therefore means changing these numbers as well.
 */
#include "animationdata/animationblob.h"

#include "tests/support/animationblobs.h"
#include "tests/support/errortext.h"
#include "veskox/utility/error.h"
#include "tests/support/heaptesting.h"
#include "veskox/memory/defaultheap.h"
#include "veskox/collections/inplaceallocator.h"
#include "veskox/collections/inplacebuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <new>
#include <string>

namespace {

using animation::AnimationBlob;

TEST(AnimationBlob, TheNameIndexKeepsTheLastPositionOfEachBone)
{
    // Built the tools' way: drafted in an allocator, deep-copied into the blob.
    vko::InplaceAllocator draft_space(16384);
    // The braces zero the record, so the arrays that are not filled here stay empty.
    auto *draft = new (draft_space.allocate(sizeof(AnimationBlob), 4)) AnimationBlob{};
    // "root" stands at 0 and 2, so the index must give 2. Positions count bones and not distinct
    // names, which is why "Zeta" gets 3.
    const char *names[] = {"root", "spine", "root", "Zeta", "alpha"};
    vko::InplaceString *bones = draft->bones.allocate(5, draft_space);
    for (int i = 0; i < 5; ++i)
        bones[i].assign(names[i], draft_space);
    AnimationBlob::Event *beats = draft->beats.allocate(1, draft_space);
    beats[0].time = 0.5f;
    beats[0].name.assign("step", draft_space);

    vko::InplaceBuffer blob(AnimationBlob::TYPE_TAG, 0, draft_space.total_size());
    // The root record is allocated before anything is copied, so it comes ahead of the names and
    // events in the blob.
    auto *root = new (blob.allocate(sizeof(AnimationBlob), 4)) AnimationBlob{};
    // Copied array by array and not as raw bytes, because the draft's offsets count from the
    // draft's own space and mean nothing in the blob.
    root->bones.copy_from(draft->bones, draft_space, blob);
    root->beats.copy_from(draft->beats, draft_space, blob);

    std::map<std::string, uint32_t> index;
    root->build_name_index(index, blob);
    EXPECT_EQ(index, (std::map<std::string, uint32_t>{{"Zeta", 3}, {"alpha", 4}, {"root", 2}, {"spine", 1}}));
    EXPECT_STREQ(root->beats.data(blob)[0].name.c_str(blob), "step");
    // Both "root" bones share one stored text: equal names end up at the same address.
    EXPECT_EQ(root->bones.data(blob)[0].address(), root->bones.data(blob)[2].address());
}

} // namespace

namespace {

using vko::testing::put_word;
using vko::testing::stored_form;
using vko::testing::walk_fixture;
using vko::testing::word_at;

// A refusal is a DataError: the file's fault, which the call that plays it
// first reports and the run survives.
std::string refusal_of(const std::string &stored)
{
    // The blob that a successful read would return is dropped, as only the message matters here.
    return vko::testing::message_of<vko::DataError>(
        [&] { animation::read_blob(stored.data(), stored.size(), "walk.blb"); });
}

// Damaged files are refused with the reason, before the claimed size is
// allocated and without a read out of range (the sanitizers watch).
TEST(AnimationBlob, DamagedFilesAreRefusedWithTheirReason)
{
    const std::string plain = walk_fixture("walk.blob");
    const std::string stored = walk_fixture("walk.blb");
    const uint32_t size = static_cast<uint32_t>(plain.size());
    // Leaves the stream as it is and replaces only the last four bytes, which aims at the size
    // checks in `read_blob`.
    auto with_trailer = [&](uint32_t trailer) {
        std::string s = stored;
        put_word(s, s.size() - 4, trailer);
        return s;
    };
    // Patches the plain block and packs it again with a matching trailer, so the file inflates
    // cleanly and the damage is met in `relocate`.
    auto changed = [&](size_t offset, uint32_t value) {
        std::string b = plain;
        put_word(b, offset, value);
        return stored_form(b);
    };
    // Start of the position table. Entries are 8 bytes, type id then channel offset, so `positions
    // + 4` is the first channel's offset and `positions + 8` the second entry's type id. In a
    // channel record the key count lies at 4 and the keys' offset at 8.
    const uint32_t positions = word_at(plain, 48);
    const uint32_t rotations = word_at(plain, 56);
    // A name at the end of a blob whose last bytes are no NUL.
    std::string unterminated = plain + "abcd";
    // The size word has to grow with the four added bytes, otherwise the blob would be refused for
    // its size before any name is looked at.
    put_word(unterminated, 12, size + 4);
    // Points the first bone's name at the added "abcd", which runs to the last byte of the blob.
    put_word(unterminated, word_at(plain, 24), size);

    // Each case breaks one thing and expects the first check that notices it. Thus a size word 4
    // too small passes the header check and fails the comparison with the blob's size, while one 4
    // too large already fails as lying outside the file.
    struct Case {
        const char *what;
        std::string stored;
        std::string reason;
    } cases[] = {
        {"trailer of 2 GiB", with_trailer(0x80000000u),
         "its size 2147483648 is more than its stream of " + std::to_string(stored.size() - 4) + " bytes can hold"},
        {"trailer of 10", with_trailer(10), "its size is below the smallest blob"},
        {"trailer one byte short", with_trailer(size - 1), "its stream does not inflate to its size"},
        {"only a trailer", stored.substr(stored.size() - 4), "shorter than a stream and its size"},
        {"offset past the end", changed(24, 0x00FFFFF0), "bone names lie outside the blob"},
        {"beat name past the end", changed(word_at(plain, 32) + 4, size + 8),
         "beat event 0 has a name that does not end inside the blob"},
        {"channel id 0x1234", changed(positions, 0x1234), "position channel 0 has the unknown type 0x1234"},
        {"rotation id in the position table", changed(positions + 8, 0xE91A69BA),
         "position channel 1 has the unknown type 0xe91a69ba"},
        {"keys past the end", changed(word_at(plain, positions + 4) + 4, 1000),
         "position 0 channel's keys lie outside the blob"},
        {"fewer rotation channels than bones", changed(52, 2), "the channel tables do not match the bones"},
        {"name without NUL", stored_form(unterminated), "bone name 0 does not end inside the blob"},
        {"size word", changed(12, size - 4), "its size word is not its size"},
        {"size word past the file", changed(12, size + 4), "its used size lies outside the file"},
        {"kind tag", changed(0, 0x12345678), "not an animation blob"},
        {"version 1", changed(4, 1), "not an animation blob"},
        {"beats past the end", changed(32, 0x00FFFFF0), "beat events lie outside the blob"},
        {"triggers past the end", changed(40, 0x00FFFFF0), "trigger events lie outside the blob"},
        {"trigger name past the end", changed(word_at(plain, 40) + 4, size + 8),
         "trigger event 0 has a name that does not end inside the blob"},
        {"position table past the end", changed(48, 0x00FFFFF0), "position channel table lies outside the blob"},
        {"rotation table past the end", changed(56, 0x00FFFFF0), "rotation channel table lies outside the blob"},
        {"position channel past the end", changed(positions + 4, 0x00FFFFF0),
         "position 0 channel lies outside the blob"},
        {"rotation channel id 0x1234", changed(rotations, 0x1234), "rotation channel 0 has the unknown type 0x1234"},
        {"rotation keys past the end", changed(word_at(plain, rotations + 4) + 4, 1000),
         "rotation 0 channel's keys lie outside the blob"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refusal_of(c.stored), "Damaged animation blob walk.blb: " + c.reason);
    }
}

// Blobs handed to the relocation as they are, without a file's trailer.
TEST(AnimationBlob, BlobsTooShortForTheirRecordsAreRefused)
{
    // The 40 bytes hold the 16 of the header and only 24 of the root's 44. Tag, version and size
    // word are all right, so the blob gets as far as the check against the smallest size.
    std::string root_cut(40, '\0'); // a header that claims its 40 bytes, no room for the root record
    put_word(root_cut, 0, AnimationBlob::TYPE_TAG);
    put_word(root_cut, 12, 40);
    const struct {
        const char *what;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"half a header", std::string(8, '\0'), "shorter than its header"},
        {"a header and no root", root_cut, "shorter than its root record"},
    };
    // These go straight to `relocate`: `read_blob` would turn them away earlier, since a trailer
    // of 8 or 40 is below 60.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vko::InplaceBlob blob(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(vko::testing::message_of<vko::DataError>([&] { animation::relocate(blob, "cut.blb"); }),
                  std::string("Damaged animation blob cut.blb: ") + c.reason);
    }
}

// A size claim is held against what the stream makes before it is
// allocated: the claim and what the stream made are named, and a claim of
// 200 MB over 200 KB of zeros costs no more than the first small block.
TEST(AnimationBlob, ASizeTheStreamDoesNotMakeIsRefusedBeforeItIsAllocated)
{
    const std::string stored = walk_fixture("walk.blb");
    const uint32_t size = static_cast<uint32_t>(walk_fixture("walk.blob").size());
    // Half of the file with the original trailer put back, so the claim stays true to the whole
    // blob while the stream breaks off early.
    const std::string truncated = stored.substr(0, stored.size() / 2) + stored.substr(stored.size() - 4);
    const std::string made_short = "Damaged animation blob walk.blb: its size " + std::to_string(size) + " is more than the ";
    const std::string answer = refusal_of(truncated);
    // `rfind` from position 0 tests for a prefix. The number after it depends on how far the cut
    // stream gets, so it is only required to be below the claim.
    EXPECT_EQ(answer.rfind(made_short, 0), 0u) << answer;
    EXPECT_LT(std::stoul(answer.substr(made_short.size())), size) << answer;

    std::string stream = stored;
    put_word(stream, stream.size() - 4, size * 2); // the stream ends at half the claim
    EXPECT_EQ(refusal_of(stream), "Damaged animation blob walk.blb: its size " + std::to_string(size * 2) +
                                      " is more than the " + std::to_string(size) + " bytes its stream inflates to");

    // The heap's peak only ever rises, so memory used by earlier tests could hide a large
    // allocation here. A fresh process starts without that. The empty string stands for success.
    VKO_EXPECT_IN_FRESH_PROCESS([] {
        // Chosen to pass the ratio check: 204796 stream bytes times 1032 allow 211349472, just
        // above the claim of 209715200. The refusal must then come from inflating, and zeros are
        // no valid zlib header, so nothing is made.
        constexpr uint32_t CLAIM = 200u << 20;
        std::string zeros(200u << 10, '\0');
        put_word(zeros, zeros.size() - 4, CLAIM);
        const size_t before = vko::default_heap()->peak_bytes();
        const std::string refused = refusal_of(zeros);
        const size_t peak = vko::default_heap()->peak_bytes() - before;
        if (refused != "Damaged animation blob walk.blb: its size 209715200 is more than the 0 bytes its stream "
                       "inflates to")
            return refused;
        return peak < (8u << 20) ? std::string() : "a peak of " + std::to_string(peak) + " bytes";
    });
}

TEST(AnimationBlob, LoadedBlobsFindBonesAndSampleEveryKind)
{
    const std::string stored = walk_fixture("walk.blb");
    const vko::InplaceBlob blob = animation::read_blob(stored.data(), stored.size(), "walk.blb");
    const AnimationBlob &root = animation::root_of(blob);
    EXPECT_EQ(root.length, 2.0f);
    struct Case {
        // "Hand" must miss because the comparison is case-sensitive, and the empty name because no
        // bone of the fixture lacks one.
        const char *bone;
        int index;
    } bones[] = {{"hand", 0}, {"root", 1}, {"hip", 2}, {"Hand", -1}, {"", -1}};
    for (const Case &c : bones) {
        SCOPED_TRACE(c.bone);
        EXPECT_EQ(animation::find_bone(blob, c.bone), c.index);
    }
    const auto positions = root.positions.span(blob);
    const auto rotations = root.rotations.span(blob);
    EXPECT_EQ(positions[0].data(blob).type_id(), animation::SampledPositionData::TYPE_ID);
    EXPECT_EQ(positions[0].data(blob).sample(0.5f, blob), vko::Vector3(5, 0, 0));
    EXPECT_EQ(positions[0].data(blob).sample(1.5f, blob), vko::Vector3(10, 0, 0)); // held
    EXPECT_EQ(positions[1].data(blob).sample(1, blob), vko::Vector3(4, 5, 6));
    EXPECT_EQ(positions[2].data(blob).sample(2, blob).x, 999.9695f);
    EXPECT_EQ(rotations[2].data(blob).sample(0, blob), vko::GQuat::identity());
    EXPECT_EQ(rotations[1].data(blob).type_id(), animation::HermiteRotationData::TYPE_ID);
    // A turn by an angle about z has the quaternion part z = sin(angle / 2), so sin(pi / 8) stands
    // for 45 degrees.
    EXPECT_NEAR(rotations[0].data(blob).sample(1, blob).z, std::sin(3.14159265f / 8), 1e-6);
}

// A blob whose pointers are addresses from a base settles to offsets; one
// that is written again without swapping samples exactly as before.
TEST(AnimationBlob, BasedBlobsSettleAndWrittenCopiesSampleAlike)
{
    std::string plain = walk_fixture("walk.blob");
    const vko::InplaceBlob reference = animation::read_blob(walk_fixture("walk.blb").data(),
                                                            walk_fixture("walk.blb").size(), "walk.blb");
    const uint32_t base = 0x10000;
    std::string based = plain;
    put_word(based, 8, base);
    // Reads from `plain` and writes to `based`, so moving the same word twice, as happens when
    // entries share a record, still adds the base once.
    auto move = [&](size_t offset) { put_word(based, offset, word_at(plain, offset) + base); };
    for (size_t array : {24u, 32u, 40u, 48u, 56u})
        move(array);
    for (uint32_t i = 0; i < 3; ++i) {
        move(word_at(plain, 24) + 4 * i);
        for (size_t table : {48u, 56u}) {
            // Positions are looked up in `plain` because the offsets in `based` are already
            // shifted and no longer index the string.
            const uint32_t entry = word_at(plain, table) + 8 * i;
            move(entry + 4);
            // The keys' offset, 8 bytes into the channel record.
            move(word_at(plain, entry + 4) + 8);
        }
    }
    move(word_at(plain, 32) + 4);
    move(word_at(plain, 40) + 4);
    // Events are 8 bytes with the name at 4, so the second trigger's name offset lies at 12.
    move(word_at(plain, 40) + 12);
    vko::InplaceBlob settled(based.data(), based.size());
    animation::relocate(settled, "based");
    EXPECT_EQ(settled.header().base, 0u);

    vko::InplaceBlob copy(settled.begin(), settled.size());
    // Clears the class words, so the copy cannot be sampled until the `relocate` below has
    // installed the classes again from the type ids.
    animation::prepare_for_write(copy, false);
    animation::relocate(copy, "copy");
    for (const vko::InplaceBlob *blob : {&settled, &copy}) {
        // The times reach past both ends of the 2-second animation, so the held values are
        // compared as well. Equality is exact, since the same keys must give the same floats.
        for (float t : {-1.0f, 0.0f, 0.3f, 1.0f, 1.7f, 2.0f, 5.0f}) {
            SCOPED_TRACE(t);
            for (int bone = 0; bone < 3; ++bone) {
                const auto &root = animation::root_of(*blob);
                const auto &expected = animation::root_of(reference);
                EXPECT_EQ(root.positions.span(*blob)[bone].data(*blob).sample(t, *blob),
                          expected.positions.span(reference)[bone].data(reference).sample(t, reference));
                EXPECT_EQ(root.rotations.span(*blob)[bone].data(*blob).sample(t, *blob),
                          expected.rotations.span(reference)[bone].data(reference).sample(t, reference));
            }
        }
    }
}

} // namespace
