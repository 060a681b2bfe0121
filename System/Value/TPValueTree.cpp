/*
 * Measures a value graph as if every shared reference were expanded into its own copy, and refuses
 * cycles and sizes past the given limits. The walk keeps its own stack, so nesting depth costs
 * heap memory instead of call stack. Leaves are added to their parent at once, while a container's
 * total reaches its parent only when its frame is popped. The bounded copy runs this measurement
 * first and copies only a value that passed.
 */
#include "System/Value/TPValueTree.h"

#include <unordered_map>
#include <vector>

std::string TPValueTreeSize::overLimitText(const TPValueTreeLimits& limits) const {
    // Nodes are tested first, so a value past both limits is reported by its nodes; bytes are
    // blamed without a test, so call this only after within() failed.
    if (nodes > limits.maxNodes)
        return "the value expands to more than " + std::to_string(limits.maxNodes) + " nodes";
    return "the value expands to more than " + std::to_string(limits.maxBytes) + " bytes";
}

TPValueTreeSize TPValueLeafSize(const TPObject& value) {
    TPValueTreeSize size{1, 0};
    if (auto* s = TPCastRaw<TPString>(&value)) size.bytes = s->str().size();
    else if (auto* d = TPCastRaw<TPData>(&value)) size.bytes = d->length();
    return size;
}

namespace {
// Null means a dictionary or a leaf, not an empty container.
const std::vector<TPObjectRef>* itemsOf(const TPObject* o) {
    if (auto* a = TPCastRaw<TPArray>(o)) return &a->items();
    if (auto* s = TPCastRaw<TPSet>(o)) return &s->items();
    return nullptr;
}
}  // namespace

bool TPValueTreeMeasure(const TPObjectRef& root, const TPValueTreeLimits& limits, TPValueTreeSize* sizeOut,
                        std::string* errorOut) {
    auto fail = [errorOut](std::string text) {
        if (errorOut) *errorOut = std::move(text);
        return false;
    };
    if (!root) return fail("no value");
    // Post-order walk with an explicit stack; each distinct container is
    // measured once and its size reused wherever it is referenced again.
    struct Frame {
        const TPObject* object;
        size_t next;
        TPValueTreeSize size;
        bool shared;
    };
    std::unordered_map<const TPObject*, TPValueTreeSize> measured;
    // Holds shared containers entered but not yet popped, which are the ancestors of the current
    // position; meeting one again is therefore a cycle, not mere sharing.
    std::unordered_map<const TPObject*, bool> onPath;
    std::vector<Frame> stack;
    TPValueTreeSize total;
    // Only a container held more than once can be met again (a shared
    // subtree, or a cycle's way back in): the others need no book-keeping.
    auto enter = [&](const TPObjectRef& ref, TPValueTreeSize& into) -> bool {
        const TPObject* o = ref.get();
        unsigned long t = o->typeID();
        if (t != kTPTypeIDArray && t != kTPTypeIDDictionary && t != kTPTypeIDSet) {
            into.add(TPValueLeafSize(*o));
            return true;
        }
        const bool shared = ref.use_count() > 1;
        if (shared) {
            if (auto it = measured.find(o); it != measured.end()) {
                into.add(it->second);
                return true;
            }
            if (onPath.count(o)) return fail("the value refers to itself (a cycle)");
            onPath.emplace(o, true);
        }
        TPValueTreeSize own{1, 0};
        if (auto* d = TPCastRaw<TPDictionary>(o))
            for (const auto& entry : d->entries()) own.addBytes(entry.first.size());
        stack.push_back({o, 0, own, shared});
        return true;
    };
    if (!enter(root, total)) return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        // Runs on each return to a frame, so partial sums stop the walk early. With 2^20 nodes
        // allowed, nested pairs reach 2^20 - 1 at level 19 and are refused at level 20, with 2^21
        // - 1.
        if (!frame.size.within(limits)) return fail(frame.size.overLimitText(limits));
        const TPObjectRef* child = nullptr;
        if (auto* items = itemsOf(frame.object)) {
            if (frame.next < items->size()) child = &(*items)[frame.next];
        } else if (auto* d = TPCastRaw<TPDictionary>(frame.object)) {
            if (frame.next < d->entries().size()) child = &d->entries()[frame.next].second;
        }
        if (child) {
            ++frame.next;
            // `frame` may move when enter() pushes: take the size by index.
            size_t at = stack.size() - 1;
            // A leaf or an already measured container changes this copy; a newly pushed one leaves
            // it as it was and adds its size when popped.
            TPValueTreeSize into = stack[at].size;
            if (!enter(*child, into)) return false;
            stack[at].size = into;
            continue;
        }
        Frame done = stack.back();
        stack.pop_back();
        if (done.shared) {
            onPath.erase(done.object);
            measured.emplace(done.object, done.size);
        }
        if (stack.empty()) total.add(done.size);
        else stack.back().size.add(done.size);
    }
    // Needed for a root that is a leaf, which never gets a frame and so skips the check in the
    // loop.
    if (!total.within(limits)) return fail(total.overLimitText(limits));
    if (sizeOut) *sizeOut = total;
    return true;
}

TPObjectRef TPValueCopyTree(const TPObjectRef& root, const TPValueTreeLimits& limits, std::string* errorOut,
                            TPValueLeaves leaves) {
    if (!TPValueTreeMeasure(root, limits, nullptr, errorOut)) return nullptr;
    return TPValueDeepCopy(root, leaves);
}
