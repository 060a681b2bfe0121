// The allocation-fault layer: replacement global allocation functions that
// count and fail while armed, libxml2's allocator routed through the same
// counter, and the armed run of a fuzz target with its leak checks.
//
// Memory comes from malloc, so ASan and LSan still see every block; malloc
// itself is left alone, so C libraries other than libxml2 allocate as usual.
#include "Fuzz/TPFuzzOOM.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>

namespace {

// Only the arming thread's allocations are counted, so that k names the same
// allocation on every run of an input.
struct ArmedState {
    bool armed = false;
    uint32_t failAt = 0;
    TPFuzzOOMCounts counts;
};
thread_local ArmedState tState;

bool envFlag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::strcmp(v, "0") != 0;
}

// TP_FUZZ_OOM_TRACE=1 prints the stack of each injected failure, to find the
// allocation a reproducer's k names.
bool tracing();

void traceInjection() {
    if (!tracing()) return;
    void* frames[32];
    int n = backtrace(frames, 32);
    std::fprintf(stderr, "injected allocation failure %u:\n", tState.counts.allocations);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Counts one allocation attempt; true when this one is to fail.
inline bool failThisOne(bool xml) {
    ArmedState& s = tState;
    if (!s.armed) return false;
    if (xml) ++s.counts.xmlAllocations;
    if (++s.counts.allocations != s.failAt) return false;
    s.counts.injected = true;
    s.counts.injectedInXML = xml;
    traceInjection();
    return true;
}

// With tracing on, the blocks allocated while armed and still live at the
// end are listed with the stack that allocated them (a small fixed table:
// allocating here would recurse).
struct LiveBlock {
    void* block;
    int depth;
    void* frames[16];
};
constexpr size_t kTracedBlocks = 4096;
LiveBlock gLive[kTracedBlocks];
size_t gLiveCount = 0;

bool tracing() {
    static const bool trace = envFlag("TP_FUZZ_OOM_TRACE");
    return trace;
}

// Stacks are also kept while a confirmed leak is classified.
bool gClassifying = false;
bool capturing() { return gClassifying || tracing(); }

// Leaks inside the system's libxml2 on its own allocation-failure paths: it
// loses the entity value it was decoding, the buffer of an input it could
// not finish setting up, and the converter it opened for a declared or
// detected encoding. Not ours to fix (our code never opens converters); a
// block is excused when one of these functions is on the stack that
// allocated it.
const char* const kKnownLibraryLeaks[] = {"xmlParseEntityValue", "xmlParserInputBufferCreateMem",
                                          "xmlParseEncodingDecl", "xmlGetCharEncodingHandler",
                                          "xmlFindCharEncodingHandler"};

bool isKnownLibraryLeak(const LiveBlock& b) {
    for (int i = 0; i < b.depth; ++i) {
        Dl_info info;
        if (!dladdr(b.frames[i], &info) || !info.dli_sname) continue;
        for (const char* name : kKnownLibraryLeaks)
            if (std::strcmp(info.dli_sname, name) == 0) return true;
    }
    return false;
}

inline void allocated(void* p) {
    if (!p || !tState.armed) return;
    ++tState.counts.liveBlocks;
    if (capturing() && gLiveCount < kTracedBlocks) {
        LiveBlock& b = gLive[gLiveCount++];
        b.block = p;
        b.depth = backtrace(b.frames, 16);
    }
}

inline void released(void* p) {
    if (!p || !tState.armed) return;
    --tState.counts.liveBlocks;
    if (capturing())
        for (size_t i = 0; i < gLiveCount; ++i)
            if (gLive[i].block == p) {
                gLive[i] = gLive[--gLiveCount];
                break;
            }
}

void printLiveBlocks() {
    for (size_t i = 0; i < gLiveCount; ++i) {
        std::fprintf(stderr, "block %p allocated while armed is still live:\n", gLive[i].block);
        backtrace_symbols_fd(gLive[i].frames, gLive[i].depth, STDERR_FILENO);
    }
}

void* allocate(size_t size) {
    if (failThisOne(false)) throw std::bad_alloc();
    for (;;) {
        if (void* p = std::malloc(size ? size : 1)) {
            allocated(p);
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* allocateAligned(size_t size, std::align_val_t alignment) {
    if (failThisOne(false)) throw std::bad_alloc();
    size_t align = static_cast<size_t>(alignment);
    if (align < sizeof(void*)) align = sizeof(void*);
    for (;;) {
        void* p = nullptr;
        if (posix_memalign(&p, align, size ? size : 1) == 0 && p) {
            allocated(p);
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void release(void* p) noexcept {
    released(p);
    std::free(p);
}

// libxml2's allocator: the same counter, failures as null.
void* xmlMallocHook(size_t size) {
    if (failThisOne(true)) return nullptr;
    void* p = std::malloc(size);
    allocated(p);
    return p;
}

void* xmlReallocHook(void* old, size_t size) {
    if (failThisOne(true)) return nullptr;
    void* p = std::realloc(old, size);
    if (!old) allocated(p);
    return p;
}

void xmlFreeHook(void* p) { release(p); }

char* xmlStrdupHook(const char* text) {
    if (failThisOne(true)) return nullptr;
    char* p = strdup(text);
    allocated(p);
    return p;
}

// Before anything else runs, so that every block libxml2 hands out later
// comes from these hooks (xmlFree on an earlier block is still plain free).
__attribute__((constructor)) void routeLibXML() {
    xmlMemSetup(xmlFreeHook, xmlMallocHook, xmlReallocHook, xmlStrdupHook);
}

// Thrown through the target when one of its checks fails after the injected
// failure: the failure was reported as an error result. Not a std::exception,
// so nothing in the target mistakes it for one of its own.
struct CheckFailedAfterInjection {};

// The real stderr while a quiet run has it pointing at /dev/null, else -1.
bool gQuiet = false;
int gSavedStderr = -1;

void silenceStderr() {
    if (!gQuiet || gSavedStderr >= 0) return;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    std::fflush(stderr);
    gSavedStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (gSavedStderr >= 0) dup2(null, STDERR_FILENO);
    close(null);
}

void restoreStderr() {
    if (gSavedStderr < 0) return;
    std::fflush(stderr);
    dup2(gSavedStderr, STDERR_FILENO);
    close(gSavedStderr);
    gSavedStderr = -1;
}

int openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    int n = 0;
    while (readdir(dir)) ++n;
    closedir(dir);
    return n;
}

TPFuzzOOMRun runOnce(const uint8_t* data, size_t size, uint32_t failAt, int& descriptorDelta) {
    TPFuzzOOMRun run;
    const int descriptorsBefore = openDescriptors();
    silenceStderr();
    TPFuzzOOMArm(failAt);
    try {
        TPFuzzTargetOneInput(data, size);
        run.outcome = TPFuzzOOMOutcome::Completed;
    } catch (const std::bad_alloc&) {
        run.outcome = TPFuzzOOMOutcome::OutOfMemory;
    } catch (const CheckFailedAfterInjection&) {
        run.outcome = TPFuzzOOMOutcome::ErrorReported;
    }
    // libxml2 keeps a copy of the last error until the next one; dropped
    // inside the window so that it does not count as a leak.
    xmlResetLastError();
    run.counts = TPFuzzOOMDisarm();
    restoreStderr();
    descriptorDelta = openDescriptors() - descriptorsBefore;
    if (run.outcome == TPFuzzOOMOutcome::OutOfMemory && !run.counts.injected) {
        std::fprintf(stderr, "std::bad_alloc without an injected failure\n");
        std::abort();
    }
    return run;
}

}  // namespace

void TPFuzzOOMArm(uint32_t failAt) {
    gLiveCount = 0;
    tState.counts = TPFuzzOOMCounts();
    tState.failAt = failAt;
    tState.armed = true;
}

TPFuzzOOMCounts TPFuzzOOMDisarm() {
    tState.armed = false;
    if (tracing()) printLiveBlocks();
    return tState.counts;
}

bool TPFuzzOOMInjected() { return tState.armed && tState.counts.injected; }

void TPFuzzOOMTargetAbort() {
    // TP_FUZZ_OOM_STRICT=1 treats every failed check as a finding, to review
    // which error results an injected failure leads to.
    static const bool strict = envFlag("TP_FUZZ_OOM_STRICT");
    const bool injected = TPFuzzOOMInjected();
    if (injected && !strict) throw CheckFailedAfterInjection{};
    restoreStderr();
    std::fprintf(stderr, "fuzz target check failed%s\n",
                 injected ? " after the injected allocation failure" : " (no allocation failure injected)");
    std::abort();
}

void TPFuzzOOMSetQuiet(bool quiet) { gQuiet = quiet; }

namespace {

// One run without failure, then the armed one: what the pair leaves live,
// and the descriptors it leaves open. A warm run may free what an earlier
// armed run left in per-thread storage, so the pair, not the armed run
// alone, nets out to zero when nothing leaks.
struct PairResult {
    TPFuzzOOMRun armed;
    int64_t liveBlocks = 0;
    int descriptors = 0;
};

PairResult runPair(const uint8_t* data, size_t size, uint32_t failAt, bool classify) {
    PairResult pair;
    int descriptors = 0;
    if (failAt != 0) {
        pair.liveBlocks += runOnce(data, size, 0, descriptors).counts.liveBlocks;
        pair.descriptors += descriptors;
    }
    gClassifying = classify;
    pair.armed = runOnce(data, size, failAt, descriptors);
    gClassifying = false;
    pair.liveBlocks += pair.armed.counts.liveBlocks;
    pair.descriptors += descriptors;
    return pair;
}

}  // namespace

TPFuzzOOMRun TPFuzzOOMRunTarget(const uint8_t* data, size_t size, uint32_t failAt) {
    // Decoders keep working storage per thread between calls; a run without
    // failure first fills it for this input, so that the armed run numbers its
    // allocations from a state earlier inputs did not choose.
    PairResult first = runPair(data, size, failAt, false);
    TPFuzzOOMRun run = first.armed;
    if (first.liveBlocks > 0 || first.descriptors > 0) {
        // A first run may fill lazily built process-wide state (registries,
        // the log connection); a leak repeats on an identical second pair.
        PairResult second = runPair(data, size, failAt, false);
        if (second.descriptors > 0) run.leakedDescriptors = second.descriptors;
        if (second.liveBlocks > 0) {
            // Once more with the stacks of the armed run's blocks kept, to
            // excuse the system library's own leaks.
            PairResult classified = runPair(data, size, failAt, true);
            int64_t excused = 0;
            for (size_t i = 0; i < gLiveCount; ++i)
                if (isKnownLibraryLeak(gLive[i])) ++excused;
            run.excusedBlocks = excused;
            if (classified.liveBlocks > excused) run.leakedBlocks = classified.liveBlocks - excused;
        }
    }
    return run;
}

bool TPFuzzOOMReport(const TPFuzzOOMRun& run, uint32_t failAt, const char* input) {
    if (run.leakedBlocks == 0 && run.leakedDescriptors == 0) return false;
    std::fprintf(stderr, "%s: with allocation %u failing (of %u), %lld blocks and %d descriptors outlived the call\n",
                 input, failAt, run.counts.allocations, static_cast<long long>(run.leakedBlocks),
                 run.leakedDescriptors);
    return true;
}

// The replaceable global allocation functions, every form.
void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new(size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
