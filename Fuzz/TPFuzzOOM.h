// Allocation-fault injection for the fuzz programs. While armed on a thread,
// every allocation made there (global operator new in all its forms, and
// libxml2's allocator) is counted, and the k-th fails: operator new throws
// std::bad_alloc, the nothrow forms and libxml2's allocator return null. The
// check around a fuzz target runs it armed and verifies that the failure
// came out as bad_alloc or as an error result, and that nothing it allocated
// or opened outlived the call.
//
// Only fuzz programs link this: it replaces the global allocation functions.
#pragma once

#include <cstddef>
#include <cstdint>

// What the armed window saw, returned by TPFuzzOOMDisarm.
struct TPFuzzOOMCounts {
    uint32_t allocations = 0;   // allocation attempts, the failed one included
    uint32_t xmlAllocations = 0; // ... of them libxml2's
    bool injected = false;      // the k-th allocation was reached and failed
    bool injectedInXML = false; // ... and it was one of libxml2's
    int64_t liveBlocks = 0;     // blocks allocated while armed and not freed then
};

// Arms the calling thread: allocation number failAt (counting from 1) fails;
// 0 counts without failing. Not reentrant.
void TPFuzzOOMArm(uint32_t failAt);
TPFuzzOOMCounts TPFuzzOOMDisarm();
// Whether the calling thread's current armed window has injected its failure.
bool TPFuzzOOMInjected();

// How one armed run of the target ended.
enum class TPFuzzOOMOutcome {
    Completed,      // returned normally
    OutOfMemory,    // std::bad_alloc came out of the target
    ErrorReported,  // the target stopped on an error result after the failure
};

struct TPFuzzOOMRun {
    TPFuzzOOMOutcome outcome = TPFuzzOOMOutcome::Completed;
    TPFuzzOOMCounts counts;
    int64_t leakedBlocks = 0;  // confirmed by a second identical run
    int64_t excusedBlocks = 0; // left by the system libxml2 itself (known leaks)
    int leakedDescriptors = 0;
};

// Runs the fuzz target over data with allocation failAt failing (0: none),
// after one run without failure (so failAt counts from a warm state), and
// checks what it left behind. A target check that fails without an
// injected failure, or bad_alloc without one, is a genuine finding and aborts.
TPFuzzOOMRun TPFuzzOOMRunTarget(const uint8_t* data, size_t size, uint32_t failAt);

// Quiet: the target's own stderr output during armed runs goes to /dev/null
// (its checks print what they compare, once per failing allocation).
void TPFuzzOOMSetQuiet(bool quiet);

// Prints a finding of run to stderr; returns whether there was one.
bool TPFuzzOOMReport(const TPFuzzOOMRun& run, uint32_t failAt, const char* input);

// The original target, compiled again under this name (TPFuzzOOMTarget.h).
extern "C" int TPFuzzTargetOneInput(const uint8_t* data, size_t size);
