#pragma once
// Uses mid, never low directly: the declared use of low is unused.
#include "Mid/Mid.h"
