// Both window_state headers declare a constant named kWindowStateDebounce (the
// geometry writer's 350 ms and the page event's 40 ms). Code that needs both
// includes the geometry header through this one, which gives its constant
// another name here. Remove once the two constants have names of their own.
#pragma once

#define kWindowStateDebounce kWindowGeometryDebounce
#include "window_state/window_geometry.hpp"
#undef kWindowStateDebounce
