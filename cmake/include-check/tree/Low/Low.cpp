#include "Low/Low.h"
#include <vector>
