// The store's renderings: the text dump of print(), the Direct-category
// entry lines of printKeyValue() and the CSV lines of printCSV().
#include "Shared/Foundation/TPNameValuePair.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "Shared/Logging/TPLogSite.h"

namespace {

// The text goes through a fixed "%s" format, so a percent sign inside a stored key or value is
// printed as it is and not read as a conversion.
void logDirectText(const char* text) { TP_LOG_DEBUG(kTPLogCategoryDirect, "%s", text); }

// Appends one line formatted into a 256-byte buffer (longer lines are cut).
void appendLine(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendLine(std::string& out, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole line would have had, which can exceed the buffer.
    // Capping at 255 appends just the bytes that were written, without the terminator. A line of
    // 308 characters adds its first 255, so its final newline is lost; a zero or negative result
    // adds nothing.
    if (n > 0) out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
}

std::string elementKey(const char* key, size_t i) {
    char buffer[256];
    // Index 1 of "arr" becomes "arr[1]", and an array inside that element extends the name to
    // "arr[1][0]". A key that fills the buffer loses its index.
    std::snprintf(buffer, sizeof buffer, "%s[%d]", key, static_cast<int>(i));
    return buffer;
}

// Walks depth first and appends one line for each leaf. A dictionary gets a header line and its
// children then appear under their own keys, without the parent's name; an array has no header, so
// an empty one leaves no trace.
void renderEntry(std::string& out, const std::string& key, const TPObjectRef& value) {
    const char* k = key.c_str();
    if (auto d = TPCast<TPDictionary>(value)) {
        appendLine(out, "%s = <dictionary (%ld entries)>:\n", k, static_cast<long>(d->count()));
        for (const auto& [childKey, child] : d->entries()) renderEntry(out, childKey, child);
    } else if (auto a = TPCast<TPArray>(value)) {
        for (size_t i = 0; i < a->count(); ++i) renderEntry(out, elementKey(k, i), a->at(i));
    } else if (auto s = TPCast<TPString>(value)) {
        appendLine(out, "%s = %s\n", k, s->c_str());
    } else if (auto n = TPCast<TPNumber>(value)) {
        // Integers take the same path as reals, so a stored 1 prints as 1.000000.
        appendLine(out, "%s = %0.6f\n", k, n->doubleValue());
    } else if (auto b = TPCast<TPBoolean>(value)) {
        appendLine(out, "%s = %d\n", k, b->value() ? 1 : 0);
    } else {
        // Dates and data end up here because they have no branch above. The null test keeps
        // typeID() from being called on an absent value, which prints as type 0.
        appendLine(out, "%s = <unhandled value type %lu>\n", k, value ? value->typeID() : 0);
    }
}

}  // namespace

// Replaces whatever the caller's string held. A store without a dictionary and one with an empty
// dictionary give the same text.
void TPNameValuePair::print(std::string& out) const {
    out.clear();
    if (!dictionary_ || dictionary_->empty()) {
        out = "<empty>\n";
        return;
    }
    // Keys of the value model's dictionaries are always strings, so the
    // "key is not a string" line cannot arise here.
    for (const auto& [key, value] : dictionary_->entries()) renderEntry(out, key, value);
}

// The whole dump becomes a single log entry, newlines included, whereas printKeyValue() logs every
// line separately.
void TPNameValuePair::print() const {
    std::string text;
    print(text);
    logDirectText(text.c_str());
}

// An entry whose key is not a string is dropped without a message, and its value is not visited.
void TPNameValuePair::printKeyValue(const TPObjectRef& key, const TPObjectRef& value, void* context) {
    auto s = TPCast<TPString>(key);
    if (!s) return;
    printKeyValue(s->str(), value, context);
}

// Follows the same branches as renderEntry(), but logs each line directly with a leading tab, so
// the 256-byte line cut does not apply. The context is only handed down the recursion and never
// read.
void TPNameValuePair::printKeyValue(const std::string& key, const TPObjectRef& value, void* context) {
    const char* k = key.c_str();
    if (auto d = TPCast<TPDictionary>(value)) {
        TP_LOG_DEBUG(kTPLogCategoryDirect, "\t%s = <dictionary (%ld entries)>:\n", k, static_cast<long>(d->count()));
        for (const auto& [childKey, child] : d->entries()) printKeyValue(childKey, child, context);
    } else if (auto a = TPCast<TPArray>(value)) {
        for (size_t i = 0; i < a->count(); ++i) printKeyValue(elementKey(k, i), a->at(i), context);
    } else if (auto str = TPCast<TPString>(value)) {
        TP_LOG_DEBUG(kTPLogCategoryDirect, "\t%s = %s\n", k, str->c_str());
    } else if (auto n = TPCast<TPNumber>(value)) {
        TP_LOG_DEBUG(kTPLogCategoryDirect, "\t%s = %0.6f\n", k, n->doubleValue());
    } else if (auto b = TPCast<TPBoolean>(value)) {
        TP_LOG_DEBUG(kTPLogCategoryDirect, "\t%s = %d\n", k, b->value() ? 1 : 0);
    } else {
        TP_LOG_DEBUG(kTPLogCategoryDirect, "\t%s = <unhandled value type %lu>\n", k, value ? value->typeID() : 0);
    }
}

void TPNameValuePair::printCSV(const char* name) const {
    if (!name) name = "(null)";
    // A store without a dictionary logs one NULL line; an empty dictionary logs nothing, because
    // the loop has no entries.
    if (!dictionary_) {
        TP_LOG_DEBUG(kTPLogCategoryGeneric, "dictionary, %s, NULL", name);
        return;
    }
    for (const auto& [key, value] : dictionary_->entries())
        _printCSV_logKeyValue(TPString::createTrusted(key), value, name);
}

// The name column carries the path of enclosing dictionaries: entry i of dictionary d under "top"
// is logged with name "top->d" and key "i".
void _printCSV_logKeyValue(const TPObjectRef& key, const TPObjectRef& value, const char* name) {
    auto keyString = TPCast<TPString>(key);
    if (!keyString) return;
    if (!name) name = "(null)";
    const char* k = keyString->c_str();
    if (auto d = TPCast<TPDictionary>(value)) {
        std::string nested = std::string(name) + "->" + keyString->str();
        for (const auto& [childKey, child] : d->entries())
            _printCSV_logKeyValue(TPString::createTrusted(childKey), child, nested.c_str());
    } else if (auto a = TPCast<TPArray>(value)) {
        // For arrays the path goes into the key column and the name stays unchanged: the first
        // element of a under "top" is logged with name "top" and key "top->a.0".
        std::string joined = std::string(name) + "->" + keyString->str();
        for (size_t i = 0; i < a->count(); ++i) {
            char buffer[512];
            std::snprintf(buffer, sizeof buffer, "%s.%ld", joined.c_str(), static_cast<long>(i));
            _printCSV_logKeyValue(TPString::createTrusted(buffer), a->at(i), name);
        }
    } else if (auto s = TPCast<TPString>(value)) {
        TP_LOG_DEBUG(kTPLogCategoryGeneric, "dictionary, %s, key, %s, value, %s", name, k, s->c_str());
    } else if (auto n = TPCast<TPNumber>(value)) {
        if (n->isReal()) {
            TP_LOG_DEBUG(kTPLogCategoryGeneric, "dictionary, %s, key, %s, value, %.8lf", name, k, n->doubleValue());
        } else {
            int v = static_cast<int>(n->int64Value());
            // Both columns show the same 32 bits, so -1 appears as -1, 0xffffffff.
            TP_LOG_DEBUG(kTPLogCategoryGeneric, "dictionary, %s, key, %s, value, %d, 0x%08x", name, k, v,
                         static_cast<unsigned int>(v));
        }
    } else if (auto b = TPCast<TPBoolean>(value)) {
        // The tag tells a stored false from a stored integer 0, since both print as 0.
        TP_LOG_DEBUG(kTPLogCategoryGeneric, "dictionary, %s, key, %s, value, %d, [PLBoolean]", name, k,
                     b->value() ? 1 : 0);
    } else if (auto date = TPCast<TPDate>(value)) {
        TP_LOG_DEBUG(kTPLogCategoryGeneric, "dictionary, %s, key, %s, value, %.2lf, [PLDate]", name, k,
                     date->absoluteTime());
    } else {
        TP_LOG_DEBUG(kTPLogCategoryGeneric, "dictionary, %s, key, %s, un-printable value", name, k);
    }
}
