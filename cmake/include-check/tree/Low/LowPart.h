#pragma once
// A file of Low's folder that layer high owns: it may include Mid.
#include "Mid/Mid.h"
