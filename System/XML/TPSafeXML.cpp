#include "System/XML/TPSafeXML.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

namespace {

std::atomic<size_t> gRefusedEntityLoads{0};

xmlParserInputPtr refuseEntityLoad(const char*, const char*, xmlParserCtxtPtr) {
    gRefusedEntityLoads.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

void discardGenericError(void*, const char*, ...) {}

void initLibXML() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        // The parser options below never ask for an external load; the loader
        // is the second line of defence should one slip through.
        xmlSetExternalEntityLoader(refuseEntityLoad);
        xmlThrDefSetGenericErrorFunc(nullptr, discardGenericError);
    });
    // Some I/O errors go to the thread's generic handler, which prints to
    // stderr; errors are reported through the result instead.
    thread_local bool quiet = false;
    if (!quiet) {
        xmlSetGenericErrorFunc(nullptr, discardGenericError);
        quiet = true;
    }
}

struct ParseState {
    bool declaresEntity = false;
};

void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (auto* state = static_cast<ParseState*>(ctxt->_private)) state->declaresEntity = true;
    xmlStopParser(ctxt);
}

void onUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
    onEntityDecl(ctx, nullptr, 0, nullptr, nullptr, nullptr);
}

}  // namespace

TPXMLDocPtr TPSafeXMLReadMemory(const uint8_t* bytes, size_t length, std::string* errorOut) {
    if (length > static_cast<size_t>(INT_MAX)) {
        *errorOut = "the XML document is too large";
        return nullptr;
    }
    if (!bytes) length = 0;
    initLibXML();
    // Owned, so that it is freed however this returns: building the error
    // text below may throw std::bad_alloc.
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> owner(xmlNewParserCtxt(), xmlFreeParserCtxt);
    xmlParserCtxtPtr ctxt = owner.get();
    if (!ctxt || !ctxt->sax) {
        *errorOut = "out of memory creating the XML parser";
        return nullptr;
    }
    ParseState state;
    ctxt->_private = &state;
    ctxt->sax->entityDecl = onEntityDecl;
    ctxt->sax->unparsedEntityDecl = onUnparsedEntityDecl;
    const int options = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    static const char kEmpty[] = "";
    xmlResetLastError();
    TPXMLDocPtr doc(xmlCtxtReadMemory(ctxt, bytes ? reinterpret_cast<const char*>(bytes) : kEmpty,
                                      static_cast<int>(length), nullptr, nullptr, options));
    // libxml2 stops building the tree when an allocation fails but may still
    // hand back a well-formed, truncated document; the error is recorded on
    // the context, or for tree allocations only in the thread's last error.
    const xmlError* last = xmlGetLastError();
    if (ctxt->errNo == XML_ERR_NO_MEMORY || (last && last->code == XML_ERR_NO_MEMORY)) {
        *errorOut = "out of memory reading the XML document";
        doc.reset();
    } else if (state.declaresEntity || (doc && doc->intSubset && (doc->intSubset->entities || doc->intSubset->pentities))) {
        *errorOut = "the XML document declares entities, which are not allowed";
        doc.reset();
    } else if (!doc || !ctxt->wellFormed) {
        const xmlError* e = xmlCtxtGetLastError(ctxt);
        std::string message = e && e->message ? e->message : "malformed XML";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        *errorOut = "XML parse error: " + message + (e ? " (line " + std::to_string(e->line) + ")" : "");
        doc.reset();
    }
    return doc;
}

size_t TPSafeXMLRefusedEntityLoads() { return gRefusedEntityLoads.load(std::memory_order_relaxed); }

bool TPSafeXMLIsElement(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && node->name &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

bool TPSafeXMLText(const xmlNode* node, size_t maxBytes, std::string& out) {
    out.clear();
    if (!node) return false;
    for (const xmlNode* child = node->children; child; child = child->next) {
        if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content) {
            size_t n = std::strlen(reinterpret_cast<const char*>(child->content));
            if (out.size() + n > maxBytes) return false;
            out.append(reinterpret_cast<const char*>(child->content), n);
        }
    }
    return true;
}

bool TPSafeXMLAttribute(const xmlNode* node, const char* name, std::string& out) {
    if (!node || node->type != XML_ELEMENT_NODE) return false;
    // Owned, so that it is freed when copying it out throws std::bad_alloc.
    auto release = [](xmlChar* p) { xmlFree(p); };
    std::unique_ptr<xmlChar, decltype(release)> value(
        xmlGetNoNsProp(const_cast<xmlNode*>(node), reinterpret_cast<const xmlChar*>(name)), release);
    if (!value) return false;
    out.assign(reinterpret_cast<const char*>(value.get()));
    return true;
}
