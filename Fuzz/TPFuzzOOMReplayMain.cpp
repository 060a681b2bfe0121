// The allocation-fault replay of one fuzz target, run by CTest:
//   --seeds DIR     each file is a target input; it runs once to count its
//                   allocations N, then once with each of allocations 1..N
//                   failing, then once more without failure, which must
//                   behave as before (no state left broken)
//   --inputs DIR    each file is an oom input (two bytes of k, then the
//                   target input), run once as given
//   --budget N      seeds are taken smallest first while the allocations
//                   their runs make (about N*N/2 each) stay within N
//                   (default 30000000, a few seconds); the rest are listed
//   --verbose       keep the target's stderr output
//   --make-corpus DIR  instead of checking, write oom inputs for the seeds
//                   (k = 0 and a spread of k over 1..N) as a fuzzing corpus
// TP_FUZZ_OOM_BISECT=1 runs the input without failure after every failing
// run, to name the first k that leaves state broken.
// Exit status 1 when any run leaked or left state broken.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Fuzz/TPFuzzOOM.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> filesIn(const std::string& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Tally {
    size_t runs = 0, outOfMemory = 0, errorReported = 0, completed = 0, completedXML = 0, notReached = 0;
};

struct Seed {
    fs::path path;
    std::vector<uint8_t> bytes;
    TPFuzzOOMRun reference;
};

// The run without failure that the failing runs are compared with. The first
// run may build process-wide state once; the second is the reference.
Seed measure(const fs::path& path) {
    Seed seed{path, readFile(path), {}};
    TPFuzzOOMRunTarget(seed.bytes.data(), seed.bytes.size(), 0);
    seed.reference = TPFuzzOOMRunTarget(seed.bytes.data(), seed.bytes.size(), 0);
    return seed;
}

// Every allocation point of one seed; false on a finding.
bool checkSeed(const Seed& seed, Tally& total) {
    static const bool bisect = [] {
        const char* v = std::getenv("TP_FUZZ_OOM_BISECT");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    const std::vector<uint8_t>& bytes = seed.bytes;
    const std::string name = seed.path.string();
    const TPFuzzOOMRun& reference = seed.reference;
    bool ok = !TPFuzzOOMReport(reference, 0, name.c_str());
    const uint32_t n = reference.counts.allocations;
    // libxml2's own count varies from run to run (its hash tables are seeded
    // at random); the rest of the count is exact.
    const uint32_t own = n - reference.counts.xmlAllocations;
    Tally tally;
    for (uint32_t k = 1; k <= n; ++k) {
        TPFuzzOOMRun run = TPFuzzOOMRunTarget(bytes.data(), bytes.size(), k);
        ++tally.runs;
        if (TPFuzzOOMReport(run, k, name.c_str())) ok = false;
        if (bisect) {
            const TPFuzzOOMCounts now = TPFuzzOOMRunTarget(bytes.data(), bytes.size(), 0).counts;
            if (now.allocations - now.xmlAllocations != own) {
                std::fprintf(stderr,
                             "%s: after allocation %u failed, the input makes %u allocations (%u libxml2) instead of "
                             "%u (%u)\n",
                             name.c_str(), k, now.allocations, now.xmlAllocations, n, reference.counts.xmlAllocations);
                return false;
            }
        }
        if (!run.counts.injected) {
            ++tally.notReached;  // libxml2 allocated less this time
            continue;
        }
        switch (run.outcome) {
            case TPFuzzOOMOutcome::OutOfMemory: ++tally.outOfMemory; break;
            case TPFuzzOOMOutcome::ErrorReported: ++tally.errorReported; break;
            case TPFuzzOOMOutcome::Completed:
                ++tally.completed;
                if (run.counts.injectedInXML) ++tally.completedXML;
                break;
        }
    }
    const TPFuzzOOMRun after = TPFuzzOOMRunTarget(bytes.data(), bytes.size(), 0);
    if (after.counts.allocations - after.counts.xmlAllocations != own || after.outcome != reference.outcome) {
        std::fprintf(stderr,
                     "%s: after the failures the input makes %u allocations (%u libxml2) instead of %u (%u), or ends "
                     "otherwise\n",
                     name.c_str(), after.counts.allocations, after.counts.xmlAllocations, n,
                     reference.counts.xmlAllocations);
        ok = false;
    }
    std::printf("%s: %u allocations (%u libxml2); failing each: bad_alloc %zu, error result %zu, completed %zu (libxml2 %zu)\n",
                name.c_str(), n, reference.counts.xmlAllocations, tally.outOfMemory, tally.errorReported, tally.completed, tally.completedXML);
    total.runs += tally.runs;
    total.outOfMemory += tally.outOfMemory;
    total.errorReported += tally.errorReported;
    total.completed += tally.completed;
    total.completedXML += tally.completedXML;
    total.notReached += tally.notReached;
    return ok;
}

bool checkInput(const fs::path& path) {
    const std::vector<uint8_t> bytes = readFile(path);
    if (bytes.size() < 2) return true;
    const uint32_t k = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8);
    TPFuzzOOMRun run = TPFuzzOOMRunTarget(bytes.data() + 2, bytes.size() - 2, k);
    return !TPFuzzOOMReport(run, k, path.string().c_str());
}

void writeCorpus(const fs::path& seed, const fs::path& out) {
    const std::vector<uint8_t> bytes = readFile(seed);
    const uint32_t n = TPFuzzOOMRunTarget(bytes.data(), bytes.size(), 0).counts.allocations;
    std::vector<uint32_t> ks = {0};
    const uint32_t spread = 24;
    for (uint32_t i = 0; i < spread && n > 0; ++i) ks.push_back(1 + static_cast<uint32_t>(uint64_t(n - 1) * i / (spread - 1)));
    ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
    for (uint32_t k : ks) {
        if (k > 0xffff) continue;
        std::ofstream file(out / (seed.filename().string() + ".k" + std::to_string(k)), std::ios::binary);
        const char prefix[2] = {static_cast<char>(k & 0xff), static_cast<char>(k >> 8)};
        file.write(prefix, 2);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> seedDirs, inputDirs;
    uint64_t budget = 30000000;
    bool verbose = false;
    std::string corpusOut;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose") {
            verbose = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr,
                         "usage: %s [--seeds DIR] [--inputs DIR] [--budget N] [--verbose] [--make-corpus DIR]\n",
                         argv[0]);
            return 2;
        }
        const std::string value = argv[++i];
        if (arg == "--seeds") seedDirs.push_back(value);
        else if (arg == "--inputs") inputDirs.push_back(value);
        else if (arg == "--budget") budget = std::strtoull(value.c_str(), nullptr, 10);
        else if (arg == "--make-corpus") corpusOut = value;
        else {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], arg.c_str());
            return 2;
        }
    }
    TPFuzzOOMSetQuiet(!verbose);
    if (!corpusOut.empty()) {
        fs::create_directories(corpusOut);
        for (const auto& dir : seedDirs)
            for (const auto& seed : filesIn(dir)) writeCorpus(seed, corpusOut);
        return 0;
    }
    std::vector<Seed> all;
    for (const auto& dir : seedDirs)
        for (const auto& path : filesIn(dir)) all.push_back(measure(path));
    std::stable_sort(all.begin(), all.end(), [](const Seed& a, const Seed& b) {
        return a.reference.counts.allocations < b.reference.counts.allocations;
    });
    bool ok = true;
    Tally total;
    size_t seeds = 0, inputs = 0;
    uint64_t spent = 0;
    for (const Seed& seed : all) {
        const uint64_t n = seed.reference.counts.allocations;
        const uint64_t cost = n * (n + 1) / 2;
        if (spent + cost > budget) {
            std::printf("%s: %llu allocations, beyond the budget; not checked\n", seed.path.c_str(),
                        static_cast<unsigned long long>(n));
            continue;
        }
        spent += cost;
        ok = checkSeed(seed, total) && ok;
        ++seeds;
    }
    for (const auto& dir : inputDirs)
        for (const auto& input : filesIn(dir)) {
            ok = checkInput(input) && ok;
            ++inputs;
        }
    std::printf("%zu of %zu seeds, %zu failing runs (bad_alloc %zu, error result %zu, completed %zu), %zu inputs: %s\n",
                seeds, all.size(), total.runs, total.outOfMemory, total.errorReported, total.completed, inputs,
                ok ? "clean" : "FINDINGS");
    return ok ? 0 : 1;
}
