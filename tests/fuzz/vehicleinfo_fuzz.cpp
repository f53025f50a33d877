// An object file's "vehicle" element: any bytes must end in a description
// (refused or not) and, for one that is not refused, in the wheel shapes of
// at most ten wheels, never in a crash or a hang.

#include "physics/vehicleinfo.h"
#include "tests/fuzz/quietlog.h"
#include "tests/fuzz/xmlinput.h"
#include "veskox/utility/debugstream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(const vko::Node &element)
{
    const std::unique_ptr<vko::VehicleInfo> info = vko::VehicleInfo::create(element);
    if (!info->refusal().empty())
        return;
    if (info->wheels.size() > vko::VehicleInfo::MAX_WHEELS)
        std::abort(); // the name table has ten
    for (size_t i = 0; i < info->wheels.size(); ++i) {
        const vko::px::WheelShapeDesc desc = info->make_wheel_shape_desc(i, 1);
        if (desc.name == nullptr || std::strncmp(desc.name, "wheel ", 6) != 0)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vko::fuzz::quiet_log({&vko::ERR}); // a chassis without its body logs
    vko::Node root;
    if (!vko::fuzz::read_xml(data, size, root))
        return 0;
    check(root);
    for (const vko::Node &child : root.children())
        check(child);
    return 0;
}
