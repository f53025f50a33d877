#pragma once

// The shutdown flag of registry references: set by the application just
// before it destroys its script interpreter; from then on releasing a
// reference does nothing at all.

namespace vko {

void set_script_shutdown(bool shutting_down);
bool script_shutdown();

} // namespace vko
