// Property-list serialization: the XML format (version 1.0) and the binary
// "bplist00" format, both directions. Input is untrusted: every reader is
// bounded in size, depth and object count and reports a readable error
// instead of crashing. Containers created by the readers are mutable (all
// containers of the value model are).
//
// Thread rule: every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "System/Value/TPValue.h"
#include "System/Value/TPValueTree.h"

enum class TPPropertyListFormat { XML, Binary };

// Limits applied to untrusted input.
struct TPPropertyListLimits {
    size_t maxInputBytes = 64u << 20;  // 64 MiB
    size_t maxDepth = 512;             // nesting of containers
    size_t maxObjects = 4u << 20;      // objects in a binary plist
    // The decoded value as a tree, every shared reference counted in full
    // (see TPValueTree.h).
    TPValueTreeLimits tree;
};

// Parses `bytes` in either format (detected from the content). On success
// returns the top-level object and, when `formatOut` is set, the format; on
// failure returns null and, when `errorOut` is set, a description.
TPObjectRef TPPropertyListCreateWithData(const uint8_t* bytes, size_t length, TPPropertyListFormat* formatOut,
                                         std::string* errorOut, const TPPropertyListLimits& limits = {});

// The same for the bytes of `data`. Data values in a binary list of
// kTPPropertyListViewMinBytes or more share `data`'s bytes instead of copying
// them (they keep it alive).
inline constexpr size_t kTPPropertyListViewMinBytes = 64;
TPObjectRef TPPropertyListCreateWithData(const TPDataRef& data, TPPropertyListFormat* formatOut,
                                         std::string* errorOut, const TPPropertyListLimits& limits = {});

// Serializes `plist` (booleans, numbers, strings, data, dates, arrays,
// dictionaries, and archive UIDs) in `format`. Fails for other kinds or
// cycles.
bool TPPropertyListCreateData(const TPObjectRef& plist, TPPropertyListFormat format, std::vector<uint8_t>& out,
                              std::string* errorOut);

// An in-memory write stream, for writers that report the stream's own
// failures separately from serialization failures.
class TPMemoryWriteStream {
public:
    // Null when the stream cannot be created.
    static std::unique_ptr<TPMemoryWriteStream> create();
    bool open();
    bool isOpen() const { return open_; }
    // Appends bytes; false when the stream is not open.
    bool write(const uint8_t* bytes, size_t length);
    void close() { open_ = false; }
    const std::vector<uint8_t>& data() const { return data_; }
    std::vector<uint8_t> takeData() { return std::move(data_); }

private:
    bool open_ = false;
    std::vector<uint8_t> data_;
};

// Serializes `plist` onto an open stream. False with `errorOut` set when
// serialization or the write fails.
bool TPPropertyListWrite(TPMemoryWriteStream& stream, const TPObjectRef& plist, TPPropertyListFormat format,
                         std::string* errorOut);

// How many times the XML reader's external-entity loader was asked to load
// something (and refused) in this process. For tests: every such load is
// refused, whatever the document asks for.
size_t TPPropertyListRefusedEntityLoads();
