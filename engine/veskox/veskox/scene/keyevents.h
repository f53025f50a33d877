#pragma once

// Events of an animation: beats and triggers, each a time and a name, in
// the order the file holds them (nothing sorts them by time). KeyEvents is
// the persistent list an animation file carries; the animation runtime
// copies the events into its own animations.

#include "veskox/persistent/persistentobject.h"
#include "veskox/utility/rtti.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vko {

class Archive;

class KeyEvent : public RTTI {
public:
    KeyEvent(float time, std::string name) : _time(time), _name(std::move(name)) {}

    virtual float time() const { return _time; }
    virtual const std::string &name() const { return _name; }
    virtual int is_trigger() const = 0;
    virtual std::unique_ptr<KeyEvent> clone() const = 0;
    // The record: time (f32), the name with its terminating NUL.
    virtual void load(Archive &archive);
    virtual void save(Archive &archive) const;

private:
    float _time;
    std::string _name;
};

class BeatKeyEvent final : public KeyEvent {
public:
    static constexpr uint32_t TYPE_ID = 0xAA3DFF25;
    using KeyEvent::KeyEvent;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }
    int is_trigger() const override { return 0; }
    std::unique_ptr<KeyEvent> clone() const override { return std::make_unique<BeatKeyEvent>(time(), name()); }
};

class TriggerKeyEvent final : public KeyEvent {
public:
    static constexpr uint32_t TYPE_ID = 0x7B64E843;
    using KeyEvent::KeyEvent;

    bool is_kind_of(uint32_t type_id) const override { return type_id == TYPE_ID; }
    uint32_t type_id() const override { return TYPE_ID; }
    int is_trigger() const override { return 1; }
    std::unique_ptr<KeyEvent> clone() const override { return std::make_unique<TriggerKeyEvent>(time(), name()); }
};

class KeyEvents final : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x186A8BBF;
    // The kind of an event in files.
    enum Kind : uint32_t { BEAT = 0, TRIGGER = 1 };

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // name, event count, then per event its kind and record. A kind other
    // than beat or trigger cannot be read further: the file is refused.
    VKO_PERSISTENT_STORED_FORM;

    const std::vector<std::unique_ptr<KeyEvent>> &events() const { return _events; }
    void add(std::unique_ptr<KeyEvent> event) { _events.push_back(std::move(event)); }

private:
    std::vector<std::unique_ptr<KeyEvent>> _events; // owned
};

} // namespace vko
