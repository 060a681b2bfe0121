// Prints the simulation scenarios the library finds with no setting at all:
// the samples installed in its prefix's data directory.
#include <cstdio>

#include <terrapos/Terrapos.h>

int main() {
    TPArrayRef names = TPSimulationManager::init()->availableScenarios();
    if (!names) return 1;
    for (const TPObjectRef& name : names->items())
        if (TPStringRef text = TPCast<TPString>(name)) std::printf("%s\n", text->str().c_str());
    return 0;
}
