/*
 * Calls the listeners in the order they were added; none may be added during a call, since the
 * loops hold iterators into the vector.
 */
#include "physics/fxinterface.h"

namespace vko {

void FXInterface::first_notification(float seconds)
{
    for (StepListener *listener : _listeners)
        listener->first_notification(seconds);
}

void FXInterface::second_notification(float seconds)
{
    for (StepListener *listener : _listeners)
        listener->second_notification(seconds);
}

} // namespace vko
