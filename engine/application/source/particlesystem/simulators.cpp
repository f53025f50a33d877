#include "particlesystem/simulators.h"

#include "veskox/utility/error.h"

namespace effects_tng {

namespace {

// Effect tools match the missing-channel error by this source and line.
constexpr const char *SOURCE = "simulators";
constexpr int MISSING_CHANNEL_LINE = 873;

} // namespace

void next_element(DescriptionCursor &cursor)
{
    if (!cursor.at_end()) // at the end it stays: what is missing reads as absent, not past the end
        ++cursor;
}

bool read_velocity_channel(const DescriptionCursor &cursor)
{
    static const vko::idstring channel_key("channel");
    const vko::XMLText *channel = cursor.at_end() ? nullptr : cursor->find_parameter(channel_key);
    if (!channel)
        vko::raise_assertion(SOURCE, MISSING_CHANNEL_LINE, "had", "Missing channel parameter for velocity integrator");
    return !(*channel == "world");
}

} // namespace effects_tng
