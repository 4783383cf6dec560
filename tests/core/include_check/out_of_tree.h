#pragma once

// A core header that climbs out of the core to a console header.
#include "../../console/Main.h"
