#pragma once
// One file of Mid's folder that layer high owns: it may include High.
#include "High/High.h"
