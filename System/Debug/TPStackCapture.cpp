/*
 * Walks the calling thread's stack, asks the dynamic linker about each address and turns the
 * answers into text lines. The capture function returns bare addresses for later lookup, while the
 * dump does the walk, the lookup and the writing in one pass. Both drop their own frame, so index
 * 0 is their caller.
 */
#include "System/Debug/TPStackCapture.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

std::vector<void*> TPStackCaptureAddresses(int maxFrames) {
    if (maxFrames <= 0) return {};
    // One slot more than asked for, since backtrace also reports this function: with maxFrames 128
    // it fills up to 129 entries and 128 remain.
    std::vector<void*> frames(static_cast<size_t>(maxFrames) + 1);
    int n = backtrace(frames.data(), static_cast<int>(frames.size()));
    if (n <= 1) return {};
    // Drop this function's own frame.
    frames.erase(frames.begin());
    frames.resize(static_cast<size_t>(n - 1));
    return frames;
}

TPStackFrame TPStackSymbolicate(void* address) {
    TPStackFrame frame;
    frame.address = reinterpret_cast<uintptr_t>(address);
    Dl_info info{};
    if (dladdr(address, &info) == 0) return frame;
    if (info.dli_fname && info.dli_fname[0]) {
        frame.hasImage = true;
        const char* slash = std::strrchr(info.dli_fname, '/');
        frame.imageName = slash ? slash + 1 : info.dli_fname;
        frame.imageBase = reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    if (info.dli_sname && info.dli_saddr) {
        frame.hasSymbol = true;
        frame.symbolAddress = reinterpret_cast<uintptr_t>(info.dli_saddr);
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Demangling fails for plain C names such as "dladdr", and the raw name is kept then. The
        // demangled buffer is malloc'ed, hence the free below, which accepts null.
        frame.symbol = (status == 0 && demangled) ? demangled : info.dli_sname;
        std::free(demangled);
    }
    return frame;
}

std::string TPStackFormatFrameLine(const char* levelName, const char* categoryName, double time, int index,
                                   const TPStackFrame& frame) {
    // Formats twice: the first pass only measures, the second writes. The size + 1 lets snprintf
    // put its terminator on the one the string already has.
    auto format = [](const char* fmt, auto... args) {
        int n = std::snprintf(nullptr, 0, fmt, args...);
        if (n < 0) return std::string();
        std::string out(static_cast<size_t>(n), '\0');
        std::snprintf(out.data(), out.size() + 1, fmt, args...);
        return out;
    };
    const unsigned long address = frame.address;
    if (frame.hasImage && frame.hasSymbol)
        return format("%s,%s,Time,%08.3f,%d\t%s\t0x%08lx %s + %lu\n", levelName, categoryName, time, index,
                      frame.imageName.c_str(), address, frame.symbol.c_str(),
                      static_cast<unsigned long>(frame.address - frame.symbolAddress));
    if (frame.hasImage)
        return format("%s,%s,Time,%08.3f,%d\t%s\t0x%08lx 0x%08lx + %lu\n", levelName, categoryName, time, index,
                      frame.imageName.c_str(), address, static_cast<unsigned long>(frame.imageBase),
                      static_cast<unsigned long>(frame.address - frame.imageBase));
    // A symbol without an image name ends up here too, since both forms above need hasImage.
    return format("%s,%s,Time,%08.3f,%d\t0x%08lx\n", levelName, categoryName, time, index, address);
}

void TPStackWriteDump(FILE* out, const char* levelName, const char* categoryName, double time, int skipFrames) {
    if (!out) return;
    // Room for this function and 128 callers; deeper stacks are cut at the outer end.
    void* frames[129];
    int n = backtrace(frames, 129);
    // frames[0] is this function: number from its caller, as documented.
    for (int i = 1; i < n; ++i) {
        int index = i - 1;
        if (index < skipFrames) continue;
        std::string line = TPStackFormatFrameLine(levelName, categoryName, time, index, TPStackSymbolicate(frames[i]));
        std::fwrite(line.data(), 1, line.size(), out);
    }
}
