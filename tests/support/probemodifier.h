#pragma once

// A modifier kind for tests of the framework: its instances write down what
// the blender and their group ask of them, and apply nothing.

#include "animation/modifier.h"

#include <string>
#include <vector>

namespace vko::testing {

class ProbeModifierInstance : public animation::ModifierInstance {
public:
    using ModifierInstance::ModifierInstance;

    void enable(float blend_time) override
    {
        calls.push_back("enable " + std::to_string(blend_time));
        ModifierInstance::enable(blend_time);
    }
    void disable(float blend_time) override
    {
        calls.push_back("disable " + std::to_string(blend_time));
        ModifierInstance::disable(blend_time);
    }
    void blend(float dt) override
    {
        calls.push_back("blend " + std::to_string(dt));
        ModifierInstance::blend(dt);
    }
    void prepare(std::span<animation::BonePose> pose) override
    {
        calls.push_back("prepare " + std::to_string(pose.size()));
    }
    void apply(std::span<animation::BonePose> pose) override { calls.push_back("apply " + std::to_string(pose.size())); }

    std::vector<std::string> calls;
};

class ProbeModifier : public animation::Modifier {
public:
    using Modifier::Modifier;
    std::unique_ptr<animation::ModifierInstance> create_instance(animation::StateMachineInstance *) const override
    {
        return std::make_unique<ProbeModifierInstance>(*this);
    }
};

} // namespace vko::testing
