#pragma once

// The script-visible owner of one loaded animation blob, outside any
// animation set, and the script table of the animation cutter that the
// animation tools load, cut and save holders through. The server makes no
// cutter of its own; the data compiler does.

#include "animationdata/animationblob.h"
#include "veskox/collections/inplaceblob.h"
#include "veskox/script/scriptclass.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace animation {
class AnimationHolder;
class AnimationCutter;
} // namespace animation

namespace vko {
VKO_SCRIPT_CLASS(animation::AnimationHolder, "AnimationHolder", NoScriptBase);
VKO_SCRIPT_CLASS(animation::AnimationCutter, "AnimationCutter", NoScriptBase);
} // namespace vko

namespace animation {

class AnimationHolder : public vko::ScriptReferenceBase, public vko::ScriptReference<AnimationHolder> {
public:
    static constexpr uint32_t TYPE_ID = 0xF4435DD4;
    VKO_SCRIPT_OBJECT(AnimationHolder, push_new_handle)

    // Takes a relocated blob.
    explicit AnimationHolder(vko::InplaceBlob blob);

    // Empty after `free`.
    bool empty() const { return _root == nullptr; }
    const vko::InplaceBlob &blob() const { return _blob; }
    std::optional<float> length() const;
    std::vector<std::string> bones() const;
    // Of the first bone of that name; none for a bone the blob lacks.
    std::optional<vko::Vector3> position(const std::string &bone, float t) const;
    std::optional<vko::GQuat> rotation(const std::string &bone, float t) const;
    void free();

    // A holder that scripts were handed is deleted when they let go of it.
    void set_script_owned() { _script_owned = true; }

protected:
    void on_last_reference() override;

private:
    vko::InplaceBlob _blob;
    const AnimationBlob *_root = nullptr;
    bool _script_owned = false;
};

class AnimationCutter : public vko::ScriptReferenceBase, public vko::ScriptReference<AnimationCutter> {
public:
    static constexpr uint32_t TYPE_ID = 0xF4435DD4; // the holder's, as the tools' table has it
    VKO_SCRIPT_OBJECT(AnimationCutter, push_cached_handle)

    // A copy of the holder's blob in a holder of its own; null for an
    // empty holder.
    static std::unique_ptr<AnimationHolder> duplicate(const AnimationHolder &holder);
};

} // namespace animation
