// Amplification through shared references: binary property lists and keyed
// archives from untrusted bytes, decoded under small tree limits. The oracle
// walks whatever was accepted naively, as any consumer that expands the value
// would (with a budget, so the walk itself stays bounded), and checks
//  - an accepted value is no larger as a tree than the limits allow;
//  - the linear measure agrees with the naive walk;
//  - a deep copy is equal, keeps the sharing (as many distinct containers)
//    and measures the same.
// The first byte picks the decoder: even bytes the property-list reader,
// odd ones the keyed unarchiver.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "System/Archive/TPKeyedArchive.h"
#include "System/PropertyList/TPPropertyList.h"
#include "System/Value/TPValueTree.h"

namespace {

constexpr TPValueTreeLimits kLimits{4096, 64 * 1024};

// Expands `v` as a tree, stopping once past the budget. False when stopped.
bool naiveSize(const TPObject* v, TPValueTreeSize& size, const TPValueTreeLimits& budget, int depth = 0) {
    if (depth > 600) return false;
    if (auto* a = TPCastRaw<TPArray>(v)) {
        size.add({1, 0});
        for (const auto& item : a->items())
            if (!size.within(budget) || !naiveSize(item.get(), size, budget, depth + 1)) return false;
    } else if (auto* s = TPCastRaw<TPSet>(v)) {
        size.add({1, 0});
        for (const auto& item : s->items())
            if (!size.within(budget) || !naiveSize(item.get(), size, budget, depth + 1)) return false;
    } else if (auto* d = TPCastRaw<TPDictionary>(v)) {
        size.add({1, 0});
        for (const auto& [key, item] : d->entries()) {
            size.addBytes(key.size());
            if (!size.within(budget) || !naiveSize(item.get(), size, budget, depth + 1)) return false;
        }
    } else {
        size.add(TPValueLeafSize(*v));
    }
    return size.within(budget);
}

void distinctContainers(const TPObject* v, std::unordered_set<const TPObject*>& seen) {
    const std::vector<TPObjectRef>* items = nullptr;
    if (auto* a = TPCastRaw<TPArray>(v)) items = &a->items();
    else if (auto* s = TPCastRaw<TPSet>(v)) items = &s->items();
    auto* d = TPCastRaw<TPDictionary>(v);
    if (!items && !d) return;
    if (!seen.insert(v).second) return;
    if (items)
        for (const auto& item : *items) distinctContainers(item.get(), seen);
    if (d)
        for (const auto& entry : d->entries()) distinctContainers(entry.second.get(), seen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool archive = data[0] & 1;
    ++data;
    --size;
    std::string error;
    TPObjectRef value;
    if (archive) {
        value = TPKeyedUnarchiver::unarchivedObject(data, size, &error, kLimits);
    } else {
        TPPropertyListLimits limits;
        limits.tree = kLimits;
        value = TPPropertyListCreateWithData(data, size, nullptr, &error, limits);
    }
    if (!value) {
        if (error.empty()) std::abort();  // a failure always says why
        return 0;
    }
    // The archive's built-in containers count their keys as nodes too, so
    // its bound is checked against twice the limits.
    const TPValueTreeLimits bound = archive ? TPValueTreeLimits{2 * kLimits.maxNodes, 2 * kLimits.maxBytes} : kLimits;
    TPValueTreeSize walked, measured;
    if (!naiveSize(value.get(), walked, bound)) std::abort();  // accepted but too large as a tree
    // Cycles cannot be decoded, so the measure succeeds and agrees.
    if (!TPValueTreeMeasure(value, bound, &measured, &error)) std::abort();
    if (measured.nodes != walked.nodes || measured.bytes != walked.bytes) std::abort();

    TPObjectRef copy = TPValueCopyTree(value, bound, &error);
    if (!copy || !copy->isEqual(*value)) std::abort();
    std::unordered_set<const TPObject*> a, b;
    distinctContainers(value.get(), a);
    distinctContainers(copy.get(), b);
    if (a.size() != b.size()) std::abort();
    return 0;
}
