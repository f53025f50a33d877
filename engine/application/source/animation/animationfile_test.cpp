/*
 * Checks the converter and the ".blb" file form from both ends. Blobs written by a Python tool are
 * loaded, saved and inflated again with zlib-flate, so stream, trailer and byte order are judged
 * by programs other than the code under test. Scenes put together in memory are saved as object
 * files and converted, and their sample times, holds, events and error texts are compared with
 * tables. The first half needs a shell with the usual text tools and zlib-flate on the machine.
 */
#include "animation/animationfile.h"

#include "animation/animationholder.h"
#include "animationdata/animationblob.h"
#include "platform/process.h"
#include "tests/support/animationblobs.h"
#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "veskox/channels/compositecontroller.h"
#include "veskox/channels/constcontroller.h"
#include "veskox/channels/keyedcontroller.h"
#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/scene/animationdata.h"
#include "veskox/scene/keyevents.h"
#include "veskox/scene/object3d.h"
#include "veskox/utility/error.h"
#include "veskox/vesko.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using animation::AnimationHolder;
using vko::GQuat;
using vko::Vector3;

// `stored` has to be a whole ".blb" file with its trailer, since this takes the compiled path.
std::unique_ptr<AnimationHolder> holder_of_stored(const std::string &stored, const std::string &name)
{
    vko::Archive in = vko::testing::file_archive(stored, name);
    return animation::load_animation_holder(in, true);
}

// The same samples, bone for bone, at times before, on, between and after
// the keys.
void expect_same_samples(const AnimationHolder &a, const AnimationHolder &b)
{
    // The loop looks bones up by name in both holders, so the lists must agree first. A mismatch
    // leaves only this helper; the calling test goes on.
    ASSERT_EQ(a.bones(), b.bones());
    EXPECT_EQ(a.length(), b.length());
    for (const std::string &bone : a.bones()) {
        for (float t : {-1.0f, 0.0f, 0.25f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f}) {
            SCOPED_TRACE(bone + " at " + std::to_string(t));
            // Compared exactly, not within a tolerance: both holders should contain the same keys
            // and sample them with the same code.
            EXPECT_EQ(a.position(bone, t), b.position(bone, t));
            EXPECT_EQ(a.rotation(bone, t), b.rotation(bone, t));
        }
    }
}

// The commands use pipes and redirection, so they need a real shell; running it in `directory`
// lets them name files without a path.
vko::platform::ProcessResult shell(const std::string &command, const std::string &directory)
{
    vko::platform::ProcessOptions options;
    options.working_directory = directory;
    return vko::platform::run_capture({"/bin/sh", "-c", command}, options);
}

// The tool's blob deflated by Python's zlib and by zlib-flate (qpdf).
TEST(AnimationFiles, BlobsDeflatedByEitherToolSampleAlike)
{
    vko::testing::TempDir dir;
    // Writes walk.blob, the plain blob, and walk.blb, its file form, which the steps below read.
    vko::testing::reference_tool_output("animation_blob.py", {"write", dir.path()});
    const vko::platform::ProcessResult flate = shell("zlib-flate -compress < walk.blob", dir.path());
    ASSERT_EQ(flate.exit_code, 0) << flate.err;
    // The four characters only make room for the trailer. For a stream of N bytes, put_word
    // overwrites bytes N to N + 3 with the size of the blob before compression, not the size of
    // the stream.
    std::string by_flate = flate.out + "0000";
    vko::testing::put_word(by_flate, flate.out.size(), static_cast<uint32_t>(dir.read("walk.blob").size()));

    const auto python = holder_of_stored(dir.read("walk.blb"), "walk.blb");
    const auto qpdf = holder_of_stored(by_flate, "flate.blb");
    // Fixed values come first, because two holders that were wrong in the same way would still
    // pass the comparison at the end.
    EXPECT_EQ(python->bones(), (std::vector<std::string>{"hand", "root", "hip"}));
    EXPECT_EQ(python->position("hand", 0.5f), Vector3(5, 0, 0));
    EXPECT_EQ(python->position("root", 2), Vector3(7, 8, 9));
    EXPECT_EQ(python->rotation("hip", 0), GQuat::identity());
    EXPECT_EQ(animation::root_of(python->blob()).triggers.size(), 2);
    expect_same_samples(*python, *qpdf);
}

// Puts the tool's files into a fresh folder before each test, and saves through the virtual file
// system into that same folder, where the tests read the results straight from disk.
struct SavedFiles : ::testing::Test {
    vko::testing::DiskVFS disk;

    // Loads anew on each call, so a test can compare a holder it has used with an untouched one.
    std::unique_ptr<AnimationHolder> walk() { return holder_of_stored(disk.dir.read("walk.blb"), "walk.blb"); }
    void save(const AnimationHolder &holder, const std::string &name, bool swap)
    {
        vko::Archive out;
        vko::VirtualFileSystem::open(out, "/" + name, "w", std::string(), 0);
        // ASSERT_TRUE returns from the function on failure, which is why save returns void and why
        // a failed open never reaches the save.
        ASSERT_TRUE(vko::Archive::valid(out));
        animation::save_animation_holder(holder, out, swap);
        // Closed before the tests read the file back from disk.
        out.close();
    }
    void SetUp() override { vko::testing::reference_tool_output("animation_blob.py", {"write", disk.dir.path()}); }
};

// The saved file is a zlib stream of exactly the trailer's bytes, starting
// with the blob's tag, and loads back to the same samples; the holder saved
// is not changed.
TEST_F(SavedFiles, ASaveInflatesToItsTrailerAndLoadsBackAlike)
{
    const auto holder = walk();
    save(*holder, "saved.blb", false);
    const std::string saved = disk.dir.read("saved.blb");
    // `head -c -4` drops the trailer, so the inflater sees just the stream and `wc -c` counts the
    // bytes of the blob.
    const vko::platform::ProcessResult count =
        shell("head -c -4 saved.blb | zlib-flate -uncompress | wc -c", disk.dir.path());
    // std::stoul skips blanks before the number and stops at the newline after it, so wc's output
    // needs no trimming.
    EXPECT_EQ(std::stoul(count.out), vko::testing::word_at(saved, saved.size() - 4));
    const vko::platform::ProcessResult head =
        shell("head -c -4 saved.blb | zlib-flate -uncompress | head -c 4 | od -An -tx1", disk.dir.path());
    // AnimationBlob::TYPE_TAG is 0x0883cc85; stored with the low byte first it reads 85 cc 83 08.
    EXPECT_EQ(head.out, " 85 cc 83 08\n");
    expect_same_samples(*holder, *holder_of_stored(saved, "saved.blb"));
    // walk() loads the original file again, so a change that save made to `holder` would show up
    // here.
    expect_same_samples(*holder, *walk());
}

// Saved for the other byte order, every word is reversed but names, hold
// bytes and padding, as the tool reads it.
TEST_F(SavedFiles, ACrossCompiledSaveReversesEveryWordButNamesHoldBytesAndPadding)
{
    const auto holder = walk();
    save(*holder, "native.blb", false);
    save(*holder, "swapped.blb", true);
    const std::string swapped = disk.dir.read("swapped.blb");
    const std::string native = disk.dir.read("native.blb");
    EXPECT_EQ(swapped.substr(swapped.size() - 4), native.substr(native.size() - 4)); // the trailer never is
    // Both files are inflated to plain blobs, because words can only be compared byte by byte
    // outside the compressed stream.
    ASSERT_EQ(shell("head -c -4 native.blb | zlib-flate -uncompress > native.blob && "
                    "head -c -4 swapped.blb | zlib-flate -uncompress > swapped.blob",
                    disk.dir.path())
                  .exit_code,
              0);
    EXPECT_EQ(vko::testing::reference_tool_output(
                  "animation_blob.py", {"swapped", disk.dir / "native.blob", disk.dir / "swapped.blob"}),
              "ok\n");
    // Loading and then saving gives back the tool's blob byte for byte, so whatever loading
    // changed in the blob must have been undone before writing.
    EXPECT_EQ(disk.dir.read("native.blob"), disk.dir.read("walk.blob"));
}

// Scene animation files as the converter reads them.
struct SceneFile {
    // The order of adding is the order in the saved file, and so decides the order of the bones
    // and which AnimationData comes last.
    std::vector<std::unique_ptr<vko::PersistentObject>> objects;

    // The reference stays valid after the move and while the list grows, because only the pointer
    // moves and the object stays where it is. That lets scenes link controllers to bones after
    // adding them.
    template <class T> T &add(std::unique_ptr<T> object)
    {
        T &added = *object;
        objects.push_back(std::move(object));
        return added;
    }
    vko::AnimationData &data(float length)
    {
        auto d = std::make_unique<vko::AnimationData>();
        d->length = length;
        return add(std::move(d));
    }
    vko::Object3D &bone(const char *name)
    {
        auto o = std::make_unique<vko::Object3D>();
        o->set_name(vko::idstring(name));
        return add(std::move(o));
    }
    // The scene is saved and read back, so the converter works on loaded objects rather than on
    // these. The archive's name, scene.vesko, turns up in the refusal text.
    vko::InplaceBlob build() const
    {
        std::vector<const vko::PersistentObject *> list;
        for (const auto &o : objects)
            list.push_back(o.get());
        vko::Archive in = vko::testing::file_archive(vko::testing::saved_object_file(list), "scene.vesko");
        return animation::AnimationFile::build_blob(in);
    }
};

// The channel type cannot be deduced from its Key type, so callers name it; in return they can
// pass the keys as a plain braced list.
template <class Channel> std::unique_ptr<Channel> keyed(std::vector<typename Channel::Key> keys)
{
    auto channel = std::make_unique<Channel>();
    channel->keys.set_keys(std::move(keys));
    return channel;
}

// Entry i of both lists describes the same key, so a lost or reordered sample shows in the times
// and a wrong channel kind in the holds.
struct Samples {
    std::vector<float> times;
    std::vector<int> holds;
};

// Reads the keys through the blob, which is needed to find them from the channel's head.
template <class Channel> Samples samples_of(const vko::InplaceBlob &blob, const Channel &channel)
{
    Samples s;
    for (const auto &key : channel.key_span(blob)) {
        s.times.push_back(key.time);
        s.holds.push_back(key.hold);
    }
    return s;
}

TEST(AnimationFiles, ScenesConvertToSampledChannels)
{
    vko::Vesko root;
    // A quaternion holds the sine and cosine of half the angle, so this is a turn of 1 radian
    // about z.
    const GQuat turned(0, 0, std::sin(0.5f), std::cos(0.5f));
    struct Case {
        const char *what;
        std::function<void(SceneFile &)> scene;
        float length;
        std::vector<std::string> bones;
        Samples position; // of the first bone
        Samples rotation;
        size_t beats, triggers;
    } cases[] = {
        {"two animation data: the later length",
         [](SceneFile &f) {
             // The scan overwrites its pointer when it meets the second object, so the length is 3
             // and not 1.
             f.data(1);
             f.bone("a");
             f.data(3);
         },
         3, {"a"}, {{0}, {1}}, {{0}, {1}}, 0, 0},
        {"no channels: the local transform at time 0",
         [&](SceneFile &f) {
             f.data(1);
             vko::Object3D &o = f.bone("still");
             o.set_local_position({1, 2, 3});
             o.set_local_rotation(turned);
             // A second bone shows that bones keep the order of the file; the sample lists below
             // are compared for the first bone only.
             f.bone("second");
         },
         1, {"still", "second"}, {{0}, {1}}, {{0}, {1}}, 0, 0},
        {"linear (3 keys) and step (2) in a composite",
         [](SceneFile &f) {
             f.data(5);
             auto &linear =
                 f.add(keyed<vko::LinearVector3Controller>({{0, {0, 0, 0}}, {1, {1, 0, 0}}, {2, {2, 0, 0}}}));
             auto &step = f.add(keyed<vko::StepVector3Controller>({{3, {3, 0, 0}}, {4, {4, 0, 0}}}));
             // A channel without keys adds no sample, and the composite's key time 2.5 appears
             // nowhere in the result. The linear keys give times 0, 1, 2 with hold 0 and the step
             // keys 3, 4 with hold 1.
             auto &empty = f.add(std::make_unique<vko::LinearVector3Controller>());
             auto &composite = f.add(
                 keyed<vko::CompositeVector3Controller>({{0, &linear}, {2.5f, &empty}, {3, &step}}));
             auto &rotation = f.add(
                 keyed<vko::QuatStepRotationController>({{0, GQuat::identity()}, {2, GQuat::identity()}}));
             vko::Object3D &o = f.bone("arm");
             o.set_controller(0, &composite);
             o.set_controller(1, &rotation);
             // A trigger stands between two beats, so the counts 2 and 1 show that events are
             // sorted by kind and not by place.
             auto &events = f.add(std::make_unique<vko::KeyEvents>());
             events.add(std::make_unique<vko::BeatKeyEvent>(0.5f, "step"));
             events.add(std::make_unique<vko::TriggerKeyEvent>(0.25f, "fire"));
             events.add(std::make_unique<vko::BeatKeyEvent>(0.75f, "step2"));
         },
         5, {"arm"}, {{0, 1, 2, 3, 4}, {0, 0, 0, 1, 1}}, {{0, 2}, {1, 1}}, 2, 1},
        {"constant channels",
         [&](SceneFile &f) {
             f.data(1);
             auto p = std::make_unique<vko::ConstVector3Controller>();
             p->value = {7, 8, 9};
             auto q = std::make_unique<vko::ConstRotationController>();
             q->value = turned;
             vko::Object3D &o = f.bone("fixed");
             // With constants in both slots, each channel comes out as one sample at time 0 with
             // hold 1.
             o.set_controller(0, &f.add(std::move(p)));
             o.set_controller(1, &f.add(std::move(q)));
         },
         1, {"fixed"}, {{0}, {1}}, {{0}, {1}}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SceneFile file;
        c.scene(file);
        vko::InplaceBlob blob = file.build();
        // build returns the file form, so relocation has to come before root_of and the holder.
        animation::relocate(blob, "scene");
        const animation::AnimationBlob &r = animation::root_of(blob);
        const AnimationHolder holder(vko::InplaceBlob(blob.begin(), blob.size()));
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(holder.bones(), c.bones);
        using animation::SampledPositionData;
        using animation::SampledRotationData;
        // Slot 0 of each table belongs to the first bone. The cast relies on the converter writing
        // sampled channels only.
        const auto &position = static_cast<const SampledPositionData &>(r.positions.span(blob)[0].data(blob));
        const auto &rotation = static_cast<const SampledRotationData &>(r.rotations.span(blob)[0].data(blob));
        EXPECT_EQ(position.type_id(), animation::SampledPositionData::TYPE_ID);
        EXPECT_EQ(samples_of(blob, position).times, c.position.times);
        EXPECT_EQ(samples_of(blob, position).holds, c.position.holds);
        EXPECT_EQ(samples_of(blob, rotation).times, c.rotation.times);
        EXPECT_EQ(samples_of(blob, rotation).holds, c.rotation.holds);
        EXPECT_EQ(static_cast<size_t>(r.beats.size()), c.beats);
        EXPECT_EQ(static_cast<size_t>(r.triggers.size()), c.triggers);
    }
    // Samples the fallback's values through a holder. Time 5 lies beyond both the single key at 0
    // and the length of 1, and must still give the local transform.
    SceneFile still;
    still.data(1);
    vko::Object3D &o = still.bone("still");
    o.set_local_position({1, 2, 3});
    o.set_local_rotation(turned);
    vko::InplaceBlob blob = still.build();
    animation::relocate(blob, "still");
    const AnimationHolder holder{std::move(blob)};
    EXPECT_EQ(holder.position("still", 5), Vector3(1, 2, 3));
    const GQuat q = *holder.rotation("still", 5);
    // q and -q are the same rotation, so only the size of the dot product counts.
    EXPECT_NEAR(std::fabs(q.dot(turned)), 1.0f, 1e-6);
}

// Each case ends in a raised error whose whole text is compared: source, line, condition and
// message.
TEST(AnimationFiles, ScenesTheConverterCannotReadAreRefused)
{
    vko::Vesko root;
    struct Case {
        const char *what;
        std::function<void(SceneFile &)> scene;
        std::string message;
    } cases[] = {
        {"no animation data", [](SceneFile &f) { f.bone("a"); },
         "engine/application/source/animation/animationdata:360 animation_data [AnimationFile] File scene.vesko did "
         "not contain animation data."},
        {"a Bezier channel in a position composite",
         [](SceneFile &f) {
             f.data(1);
             auto &bezier = f.add(std::make_unique<vko::BezierVector3Controller>());
             auto &composite = f.add(keyed<vko::CompositeVector3Controller>({{0, &bezier}}));
             f.bone("a").set_controller(0, &composite);
         },
         "engine/application/source/animation/animationdata:63 false Unknown controller 3712078633"},
        {"a Bezier channel in a rotation composite",
         [](SceneFile &f) {
             // The rotation slot reports its own line, 147, and the type id of the rotation
             // composite.
             f.data(1);
             auto &bezier = f.add(std::make_unique<vko::QuatBezRotationController>());
             auto &composite = f.add(keyed<vko::CompositeRotationController>({{0, &bezier}}));
             f.bone("a").set_controller(1, &composite);
         },
         "engine/application/source/animation/animationdata:147 false Unknown controller 2512062711"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SceneFile file;
        c.scene(file);
        // The scene is put together outside the lambda, so an error from setting it up cannot be
        // taken for the converter's.
        EXPECT_EQ(vko::testing::message_of<vko::ErrorWithCStack>([&] { file.build(); }), c.message);
    }
}

} // namespace
