/*
 * Registers four visualizer kinds by name and builds a visualizer stack from a definition node.
 * Each kind is a PendingVisualizer told apart by a names struct that gives its source, element and
 * prefix. visualizer_registry() has the map filled by fill(), and build_visualizer_stack() passes
 * that map on to build_operator_stack() together with the node and its context.
 */
#include "particlesystem/visualizers.h"

namespace effects_tng {

namespace {

constexpr const char *VISUALIZERS_SOURCE = "engine/application/source/particlesystem/visualizers";

} // namespace

struct BillboardNames {
    static constexpr const char *source = VISUALIZERS_SOURCE, *element = "billboard", *prefix = "Billboard<";
};
template <class Base> class BillboardVisualizer : public PendingVisualizer<Base, BillboardNames> {};

struct LightNames {
    static constexpr const char *source = VISUALIZERS_SOURCE, *element = "light", *prefix = "Light<";
};
template <class Base> class LightVisualizer : public PendingVisualizer<Base, LightNames> {};

struct TrailNames {
    static constexpr const char *source = VISUALIZERS_SOURCE, *element = "trail", *prefix = "Trail<";
};
template <class Base> class TrailVisualizer : public PendingVisualizer<Base, TrailNames> {};

struct ModelNames {
    static constexpr const char *source = VISUALIZERS_SOURCE, *element = "model", *prefix = "ModelVisualizer<";
};
template <class Base> class ModelVisualizer : public PendingVisualizer<Base, ModelNames> {};

namespace {

// Each key here equals the element name in the kind's names struct. A new kind needs both, with
// the two spellings kept alike.
void fill(CreatorMap<Visualizer> &map)
{
    using vko::idstring;
    using B = VisualizerStackBase;
    map.insert<BillboardVisualizer<B>>({idstring("billboard")});
    map.insert<LightVisualizer<B>>({idstring("light")});
    map.insert<TrailVisualizer<B>>({idstring("trail")});
    map.insert<ModelVisualizer<B>>({idstring("model")});
}

} // namespace

const CreatorMap<Visualizer> &visualizer_registry() { return registry<Visualizer>(&fill); }

std::unique_ptr<Visualizer> build_visualizer_stack(const vko::Node &node, const MoldContext &context)
{
    return build_operator_stack<Visualizer, VisualizerStack>(visualizer_registry(), node, context);
}

} // namespace effects_tng
