#include "veskox/vesko.h"

#include "veskox/constcontroller.h"
#include "veskox/linearcontroller.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/utility/debuglinebuffer.h"
#include "veskox/utility/statstext.h"

namespace vko {

Vesko::Vesko()
    : _object_factory(std::make_unique<ObjectFactory>()), _stats_text(std::make_unique<StatsText>()),
      _debug_line_buffer(std::make_unique<DebugLineBuffer>(1.0f))
{
    ObjectFactory &factory = *_object_factory;
    factory.register_creator(ConstFloatController::TYPE_ID, &ConstFloatController::create);
    factory.register_creator(LinearFloatController::TYPE_ID, &LinearFloatController::create);
    factory.register_creator(LinearVector3Controller::TYPE_ID, &LinearVector3Controller::create);
}

Vesko::~Vesko() = default;

} // namespace vko
