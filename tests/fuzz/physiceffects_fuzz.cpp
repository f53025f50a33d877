// A physics effect file as the World's effect manager reads it: any bytes
// give definitions that hold together (every applied action but a force
// field has its action, every world action its shape, each name's index
// names it back), whose expressions evaluate and whose shapes answer point
// tests, and whose effects play and stop, never a crash or a hang.

#include "world/physiceffectmanager.h"
#include "world/physiceffectshapes.h"

#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/replaycheck.h"
#include "tests/fuzz/xmlinput.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/xml/expression.h"
#include "veskox/xml/xmldocument.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {

using namespace vko::PhysicsEffects;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void check_effect(EffectManager &manager, Effect &effect)
{
    check(manager.effect_name(manager.effect_index(effect.name)) == effect.name);
    manager.evaluator().evaluate_vector3(effect.duration);
    for (const std::unique_ptr<AppliedAction> &applied : effect.applied_actions) {
        const bool field = dynamic_cast<ForceFieldAction *>(applied.get()) != nullptr;
        check(field || applied->action != nullptr);
        if (auto *world = dynamic_cast<WorldAction *>(applied.get())) {
            check(world->shape != nullptr);
            EffectTarget target;
            target.has_position = true;
            world->shape->contains(manager, target, vko::Vector3(10, 20, 30));
        }
        manager.evaluator().evaluate_vector3(applied->at);
        manager.evaluator().evaluate_vector3(applied->duration);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR, &vko::WRN});
    vko::XMLDocument::set_throw_errors(true);
    vko::XMLDocument document;
    if (!vko::fuzz::parse_xml(data, size, document, "p_fuzz.xml"))
        return 0;
    EffectManager manager(nullptr);
    manager.load_document(document, "p_fuzz.xml");
    // Every "effect" element is an effect; an unnamed one answers the empty name too.
    int32_t effects = 0;
    for (vko::XMLNode *node : document.children(vko::XMLNode::ELEMENT))
        effects += node->name() == vko::idstring("effect") ? 1 : 0;
    check(manager.effect_name(effects) == vko::idstring());
    for (int32_t index = 0; index < effects; ++index) {
        Effect *effect = manager.find_effect(manager.effect_name(index));
        check(effect != nullptr);
        check_effect(manager, *effect);
        EffectTarget target;
        target.has_position = true;
        const int32_t id = manager.play(effect->name, target, vko::ScriptRef(), {EffectParameter::number(1)});
        check(id > 0 && manager.is_playing(id));
        manager.update(1.0f / 30.0f);
        manager.stop(id);
        check(!manager.is_playing(id));
    }
    return 0;
}
