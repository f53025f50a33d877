#pragma once

// A model's physics data: its body descriptions in load order and the names
// that find them. Bodies and phantoms are numbered apart, each from 0 in
// the order they were registered; scene models, constraints and scripts
// resolve names through it.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vko {

class ShapeBuilder;

class BodyDatabase {
public:
    static constexpr int32_t WORLD = -1;
    static constexpr int32_t NOT_FOUND = -2;

    BodyDatabase();
    ~BodyDatabase();

    // -1 for "@world", which is never looked up; -2 and a WRN line when
    // missing.
    int32_t body_index(idstring name) const;
    int32_t phantom_index(idstring name) const;
    // How many of the file's bodies are no phantoms.
    int32_t body_count() const { return _body_count; }

    const std::vector<std::unique_ptr<ShapeBuilder>> &descriptions() const { return _descriptions; }
    // The position in descriptions(), -2 when missing.
    int32_t description_index(idstring name) const;

private:
    friend void register_body_description(BodyDatabase &data, std::unique_ptr<ShapeBuilder> description);

    std::vector<std::unique_ptr<ShapeBuilder>> _descriptions;
    std::map<idstring, int32_t> _description_positions;
    std::map<idstring, int32_t> _bodies;
    std::map<idstring, int32_t> _phantoms;
    int32_t _body_count = 0;
    int32_t _phantom_count = 0;
};

// Appends the description under its template name, and numbers it as the
// next body or the next phantom.
void register_body_description(BodyDatabase &data, std::unique_ptr<ShapeBuilder> description);

} // namespace vko
