// Upward through test support.
#include "Testing/Support.h"
