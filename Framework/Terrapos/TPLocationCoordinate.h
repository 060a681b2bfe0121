// Coordinate pairs and the exported accuracy, filter, integrity and limit
// constants of the location interface (TPLocationCoordinate.cpp).
//
// Conventions: pure functions, callable from any thread. Coordinates are
// degrees on WGS-84, north and east positive. A null pointer argument never
// crashes: the function answers its documented "no result" value instead.
#pragma once

// Everything here is exported C and declared in the public C header.
#include <terrapos/terrapos.h>
