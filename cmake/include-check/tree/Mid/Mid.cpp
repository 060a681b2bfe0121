// Library code reaching for test support.
#include "Mid/Mid.h"
#include "Testing/Support.h"
