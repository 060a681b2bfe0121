#pragma once
// Upward: Low may include nothing above it.
#include "High/High.h"
