#include "physics/slotmask.h"

#include "veskox/files/archive.h"

namespace vko {

void SlotMask::read(Archive &archive)
{
    archive.checked_read(&_words[0], 4);
    archive.checked_read(&_words[1], 4);
}

void SlotMask::write(Archive &archive) const
{
    archive.checked_write(&_words[0], 4);
    archive.checked_write(&_words[1], 4);
}

const script::ValueTypeEntry<SlotMask> slot_mask_entry;

// Its script methods come with the physics queries.
void ScriptBinding<SlotMask>::methods(ScriptMethods<SlotMask> &) {}

} // namespace vko
