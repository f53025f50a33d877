#pragma once

// The clone hooks of a class copied member by member whose references are
// plain fields (single references or lists of them): the class names them
// once, in record order, and the hooks walk them after its base's.
//
//     class LookAt final : public ReferenceFields<LookAt, RotationController> {
//     public:
//         auto reference_fields() { return std::tie(target, origin); }
//     };

#include "veskox/persistent/clonemanager.h"

#include <tuple>

namespace vko {

class PersistentObject;

template <class Self, class Base> class ReferenceFields : public Base {
public:
    using Base::Base;

    void collect_clone_dependencies(CloneManager::DependencySet &dependencies) override
    {
        Base::collect_clone_dependencies(dependencies);
        std::apply([&](const auto &...fields) { CloneManager::collect_all(dependencies, fields...); },
                   self().reference_fields());
    }
    PersistentObject *clone() const override { return new Self(static_cast<const Self &>(*this)); }
    void remap_clone_references(CloneMapping &mapping) override
    {
        Base::remap_clone_references(mapping);
        std::apply([&](auto &...fields) { mapping.remap_all(fields...); }, self().reference_fields());
    }

private:
    Self &self() { return static_cast<Self &>(*this); }
};

} // namespace vko
