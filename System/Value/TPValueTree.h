// Bounds on the size of value trees.
//
// A decoded value graph may share subtrees: a binary property list or a
// keyed archive names an object once and refers to it many times. Any
// consumer that walks the value as a tree (the IPC encoder, the XML writer,
// equality, descriptions) pays for every reference as for a copy of its own,
// so a few hundred bytes of input can stand for 2^40 nodes. Every decoder and
// bounded copier therefore measures the *expanded* size — each shared
// reference counted in full — and refuses a value past its limits, at a cost
// linear in the distinct objects.
//
// Thread rule: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "System/Value/TPValue.h"

// Values read from files (preferences, state, scenarios, configuration).
inline constexpr uint64_t kTPValueTreeMaxNodes = 1u << 20;
inline constexpr uint64_t kTPValueTreeMaxBytes = 64u << 20;
// Values that arrive in one message from a peer: no more than one IPC frame
// (16 MiB) could carry as a plain tree.
inline constexpr uint64_t kTPValueTreeMessageMaxNodes = 1u << 18;
inline constexpr uint64_t kTPValueTreeMessageMaxBytes = 16u << 20;

struct TPValueTreeLimits {
    uint64_t maxNodes = kTPValueTreeMaxNodes;  // every value, containers and leaves
    uint64_t maxBytes = kTPValueTreeMaxBytes;  // string, key and data bytes
    static TPValueTreeLimits message() { return {kTPValueTreeMessageMaxNodes, kTPValueTreeMessageMaxBytes}; }
};

// The expanded size of a tree; additions saturate, so a sum never wraps.
struct TPValueTreeSize {
    uint64_t nodes = 0;
    uint64_t bytes = 0;

    void add(const TPValueTreeSize& other) {
        nodes = saturatingAdd(nodes, other.nodes);
        bytes = saturatingAdd(bytes, other.bytes);
    }
    void addBytes(uint64_t n) { bytes = saturatingAdd(bytes, n); }
    bool within(const TPValueTreeLimits& limits) const { return nodes <= limits.maxNodes && bytes <= limits.maxBytes; }
    // "n nodes / b bytes exceed the limit of …", for error texts.
    std::string overLimitText(const TPValueTreeLimits& limits) const;

    static uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
};

// One node with its own payload: the text of a string, the bytes of data.
TPValueTreeSize TPValueLeafSize(const TPObject& value);

// Measures `root` as a tree. False with `errorOut` when it holds a cycle or is
// larger than `limits` (the walk stops there, so the cost stays linear in the
// distinct objects however large the expansion).
bool TPValueTreeMeasure(const TPObjectRef& root, const TPValueTreeLimits& limits, TPValueTreeSize* sizeOut,
                        std::string* errorOut);

// A deep copy of `root` (nested arrays, dictionaries and sets copied, leaves
// shared or made again, see TPValueLeaves) that keeps shared subtrees shared:
// each distinct container is copied once. Null with `errorOut` when `root` is
// null, holds a cycle or is larger than `limits` as a tree.
TPObjectRef TPValueCopyTree(const TPObjectRef& root, const TPValueTreeLimits& limits, std::string* errorOut,
                            TPValueLeaves leaves = TPValueLeaves::Shared);
