// Stack capture for diagnostics: the current thread's return addresses, what
// the dynamic linker knows about each (image, symbol), and the dump lines the
// log writes after severe messages.
//
// Thread rule: any thread; nothing here takes a lock of the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What is known about one return address.
struct TPStackFrame {
    uintptr_t address = 0;
    bool hasImage = false;      // imageName and imageBase are valid
    std::string imageName;      // file name of the image (no directory)
    uintptr_t imageBase = 0;
    bool hasSymbol = false;     // symbol and symbolAddress are valid
    std::string symbol;         // demangled where possible
    uintptr_t symbolAddress = 0;
};

// Up to `maxFrames` return addresses of the calling thread; element 0 is the
// caller of this function.
std::vector<void*> TPStackCaptureAddresses(int maxFrames = 128);

// Looks up the image and symbol of `address`.
TPStackFrame TPStackSymbolicate(void* address);

// One dump line for frame `index` (ends in a newline). With a symbol:
// "<level>,<category>,Time,<time>,<i>\t<image>\t0x<addr> <symbol> + <offset>";
// with an image only the image base stands for the symbol; with nothing known
// "<level>,<category>,Time,<time>,<i>\t0x<addr>".
std::string TPStackFormatFrameLine(const char* levelName, const char* categoryName, double time, int index,
                                   const TPStackFrame& frame);

// Writes the dump of the calling thread to `out`: frames are numbered from 0
// (the caller of this function) and the first `skipFrames` are left out.
void TPStackWriteDump(FILE* out, const char* levelName, const char* categoryName, double time, int skipFrames);
