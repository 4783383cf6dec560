#pragma once

#include <string>

namespace kivro::startup {

// Whether the X server that DISPLAY names takes a client, asked the way Qt's X11 platform asks (the same
// connection and authorisation): Qt aborts the program when it cannot connect. Empty when it does; else
// what went wrong, for the program's one line.
std::string xDisplayFault();

} // namespace kivro::startup
