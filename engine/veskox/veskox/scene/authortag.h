#pragma once

// Who made a model file: two texts and a value, kept as read. The
// scene-model loader keeps the texts of the last tag of each file.

#include "veskox/persistent/persistentobject.h"

#include <cstdint>
#include <string>

namespace vko {

class AuthorTag final : public PersistentObject {
public:
    static constexpr uint32_t TYPE_ID = 0x7623C465;

    AuthorTag() = default;
    AuthorTag(std::string first, std::string second) : _first(std::move(first)), _second(std::move(second)) {}

    bool is_kind_of(uint32_t type_id) const override;
    uint32_t type_id() const override { return TYPE_ID; }

    // name, first text, second text, value
    VKO_PERSISTENT_STORED_FORM;

    std::string first() const { return _first; }
    std::string second() const { return _second; }
    uint32_t value() const { return _value; }

private:
    std::string _first;
    std::string _second;
    uint32_t _value = 0;
};

} // namespace vko
