#pragma once

// Animation blobs made from scene animation files, and their ".blb" file
// form: a zlib stream of the blob followed by its size as a 32-bit
// little-endian word. The converter turns every Object3D of a scene file
// into a bone with one sampled position and one sampled rotation channel.

#include "animationdata/animationdata.h"
#include "veskox/collections/inplaceblob.h"

#include <memory>

namespace vko {
class Archive;
class Controller;
class InplaceAllocator;
} // namespace vko

namespace animation {

class AnimationHolder;

namespace AnimationFile {

// The blob of a scene animation file, with offsets (base 0) and class words
// 0, as a file holds it. A file without a vko::AnimationData raises.
vko::InplaceBlob build_blob(vko::Archive &archive);
// The keys of a constant, linear, step or composite channel as a sampled
// channel in the allocator, or null for any other kind or none. A composite
// naming a channel that is neither linear nor step raises.
SampledPositionData *convert_position_channel(vko::Controller *controller, vko::InplaceAllocator &space);
SampledRotationData *convert_rotation_channel(vko::Controller *controller, vko::InplaceAllocator &space);

} // namespace AnimationFile

// A holder of the blob of a ".blb" file (`compiled`) or of a scene
// animation file. A damaged blob file is refused.
std::unique_ptr<AnimationHolder> load_animation_holder(vko::Archive &archive, bool compiled);
// Writes a copy of the holder's blob in the file form; with `swap` for a
// target of the other byte order. The holder is not changed.
void save_animation_holder(const AnimationHolder &holder, vko::Archive &archive, bool swap);

} // namespace animation
