#include "veskox/vesko.h"

#include "veskox/constcontroller.h"
#include "veskox/linearcontroller.h"
#include "veskox/profiling/debuglinebuffer.h"
#include "veskox/profiling/statstext.h"

namespace vko {

Vesko::Vesko()
    : _stats_text(std::make_unique<StatsText>()), _debug_line_buffer(std::make_unique<DebugLineBuffer>(1.0f))
{
    // In the registry's order; the other persistent classes come with their code.
    _object_factory.register_creator(ConstFloatController::TYPE_ID, &ConstFloatController::create);
    _object_factory.register_creator(LinearFloatController::TYPE_ID, &LinearFloatController::create);
    _object_factory.register_creator(LinearVector3Controller::TYPE_ID, &LinearVector3Controller::create);
    publish_instance();
}

Vesko::~Vesko() = default;

} // namespace vko
