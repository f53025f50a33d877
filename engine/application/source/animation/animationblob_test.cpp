/*
 * Checks that bone names and a beat survive the deep copy from a draft into a blob, and that the
 * name index is read from the blob's copy.
 */
#include "animation/animationblob.h"

#include "veskox/collections/inplaceallocator.h"
#include "veskox/collections/inplacebuffer.h"

#include <gtest/gtest.h>

#include <map>
#include <new>
#include <string>

namespace {

using animation::AnimationBlob;

TEST(AnimationBlob, TheNameIndexKeepsTheLastPositionOfEachBone)
{
    // Built the tools' way: drafted in an allocator, deep-copied into the blob.
    vko::InplaceAllocator draft_space(16384);
    auto *draft = new (draft_space.allocate(sizeof(AnimationBlob), 4)) AnimationBlob{};
    const char *names[] = {"root", "spine", "root", "Zeta", "alpha"};
    vko::InplaceString *bones = draft->bones.allocate(5, draft_space);
    for (int i = 0; i < 5; ++i)
        bones[i].assign(names[i], draft_space);
    AnimationBlob::Event *beats = draft->beats.allocate(1, draft_space);
    beats[0].time = 0.5f;
    beats[0].name.assign("step", draft_space);

    vko::InplaceBuffer blob(AnimationBlob::TYPE_TAG, 0, draft_space.total_size());
    auto *root = new (blob.allocate(sizeof(AnimationBlob), 4)) AnimationBlob{};
    root->bones.copy_from(draft->bones, draft_space, blob);
    root->beats.copy_from(draft->beats, draft_space, blob);

    std::map<std::string, uint32_t> index;
    root->build_name_index(index, blob);
    // "root" stands at positions 0 and 2; build_name_index writes 0 first and then overwrites it
    // with 2, so five names give four entries.
    EXPECT_EQ(index, (std::map<std::string, uint32_t>{{"Zeta", 3}, {"alpha", 4}, {"root", 2}, {"spine", 1}}));
    EXPECT_STREQ(root->beats.data(blob)[0].name.c_str(blob), "step");
    // Entries 0 and 2 are both "root" and must share one text in the blob, so their addresses are
    // equal.
    EXPECT_EQ(root->bones.data(blob)[0].address(), root->bones.data(blob)[2].address());
}

} // namespace
