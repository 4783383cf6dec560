#include "XDisplay.h"

#include <cstdlib>
#include <xcb/xcb.h>

namespace kivro::startup {

std::string xDisplayFault() {
    const char* display = std::getenv("DISPLAY");
    const std::string named = display ? display : "";
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const int error = xcb_connection_has_error(connection);
    xcb_disconnect(connection);
    switch (error) {
    case 0:
        return {};
    case XCB_CONN_CLOSED_PARSE_ERR:
        return "DISPLAY=" + named + " is not the name of a display";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        return "out of memory while connecting to the X server DISPLAY=" + named + " names";
    default:
        // Nothing listens there, or the server turned this program away (its reason is printed above).
        return "no X server at DISPLAY=" + named + " accepts this program";
    }
}

} // namespace kivro::startup
