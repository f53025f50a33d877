/*
 * Reads and writes a list of animation events as a count followed by tagged records. The list
 * handles the kind tag, which selects the class to build, and each event then handles its own time
 * and name. Loading and saving must therefore keep the same order: kind, time, name.
 */
#include "veskox/scene/keyevents.h"

#include "veskox/files/archive.h"
#include "veskox/persistent/recordfields.h"
#include "veskox/utility/error.h"

#include <stdexcept>

namespace vko {

void KeyEvent::load(Archive &archive)
{
    // The kind has already been consumed by KeyEvents::load, which needed it to create this
    // object.
    read_field(archive, _time);
    archive.read_cstring(_name);
}

void KeyEvent::save(Archive &archive) const
{
    write_field(archive, _time);
    archive.write_cstring(_name);
}

bool KeyEvents::is_kind_of(uint32_t type_id) const
{
    return type_id == TYPE_ID || PersistentObject::is_kind_of(type_id);
}

void KeyEvents::load(Archive &archive, ReferenceMap &references)
{
    PersistentObject::load(archive, references);
    // Collected aside and moved in at the end, so a failure midway leaves the previous events in
    // place.
    std::vector<std::unique_ptr<KeyEvent>> loaded;
    read_fields_of(*this, [&] {
        // The least an entry takes: its kind, its time and an empty name.
        const uint32_t n = read_count(archive, 2 * sizeof(uint32_t) + 1, "KeyEvents", "events");
        loaded.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t kind = read_field<uint32_t>(archive);
            // The zero time and empty name are placeholders that the event's own load overwrites.
            std::unique_ptr<KeyEvent> event;
            if (kind == BEAT)
                event = std::make_unique<BeatKeyEvent>(0.0f, std::string());
            else if (kind == TRIGGER)
                event = std::make_unique<TriggerKeyEvent>(0.0f, std::string());
            else
                throw std::range_error("[KeyEvents] event " + std::to_string(i) + " has kind " + std::to_string(kind) +
                                       ", neither a beat (0) nor a trigger (1)");
            event->load(archive);
            loaded.push_back(std::move(event));
        }
    });
    _events = std::move(loaded);
}

void KeyEvents::save(Archive &archive, ReferenceMap &references) const
{
    PersistentObject::save(archive, references);
    write_count(archive, _events.size());
    for (const std::unique_ptr<KeyEvent> &event : _events) {
        const bool beat = event->is_kind_of(BeatKeyEvent::TYPE_ID);
        // Without this check, an event of a third class would be written with the trigger tag and
        // come back as a trigger.
        VKO_ASSERT(beat || event->is_kind_of(TriggerKeyEvent::TYPE_ID), "an event of another kind cannot be saved");
        write_field(archive, static_cast<uint32_t>(beat ? BEAT : TRIGGER));
        event->save(archive);
    }
}

} // namespace vko
