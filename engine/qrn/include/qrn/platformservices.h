#pragma once

// Hands the platform stand-in what it reads and writes through the engine:
// its settings come from "veskox.cfg" and its lines go to the engine's log.
// Run before anything asks the platform (the Application's version line
// reads the application id); running it again changes nothing.

namespace qrn {

void connect_platform_services();

} // namespace qrn
