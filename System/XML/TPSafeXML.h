// Reading untrusted XML with libxml2: network access off, no entity
// substitution, no DTD loading or validation, no "huge" mode (so libxml2's own
// depth and size limits hold), a document that declares any entity refused,
// and a process-wide external-entity loader that refuses every load.
//
// Thread rule: any thread; each call uses its own parser context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <libxml/tree.h>

struct TPXMLDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using TPXMLDocPtr = std::unique_ptr<xmlDoc, TPXMLDocFree>;

// Parses `length` bytes as one XML document. Null with `errorOut` set ("XML parse
// error: ... (line N)", "the XML document declares entities, which are not
// allowed", ...) when the bytes are not well-formed or are refused.
TPXMLDocPtr TPSafeXMLReadMemory(const uint8_t* bytes, size_t length, std::string* errorOut);

// How many times the refusing external-entity loader was asked to load
// something, in this process (tests expect none).
size_t TPSafeXMLRefusedEntityLoads();

// The element's local name (namespace prefix ignored) equals `name`.
bool TPSafeXMLIsElement(const xmlNode* node, const char* name);

// The concatenated text and CDATA children of `node`, at most `maxBytes`
// (false when longer).
bool TPSafeXMLText(const xmlNode* node, size_t maxBytes, std::string& out);

// The attribute `name` without namespace; false when absent.
bool TPSafeXMLAttribute(const xmlNode* node, const char* name, std::string& out);
