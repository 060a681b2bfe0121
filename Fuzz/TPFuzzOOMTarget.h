// Included ahead of a fuzz target's source when it is compiled again for the
// allocation-fault programs. The target's own checks (abort, trap) go to the
// fault layer, which tells a check that failed because an injected
// allocation failure came back as an error result (expected) from a genuine
// finding (aborts as before).
#pragma once

#include <cstdlib>
#include <stdlib.h>

[[noreturn]] void TPFuzzOOMTargetAbort();
namespace std {
using ::TPFuzzOOMTargetAbort;
}

#define abort TPFuzzOOMTargetAbort
#define __builtin_trap TPFuzzOOMTargetAbort
