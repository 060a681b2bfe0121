// The XML property-list codec (version 1.0).
//
// Reading uses libxml2 with network access off and without entity
// substitution, DTD loading, validation or the "huge" mode, so libxml2's own
// limits (nesting 256, text length) stay on. An external-entity loader that
// refuses everything is installed once per process, and a document whose
// DOCTYPE declares any entity is stopped at the declaration. Writing is done
// here, as plain text, so the output is byte-for-byte deterministic.
//
// Reals are written in the shortest form that reads back to the same double;
// dates are whole seconds unless the time has a fractional part, which is
// then written as decimal fractional seconds, exactly, so that every value
// survives XML and binary round trips unchanged.

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <locale.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "System/PropertyList/TPPropertyListInternal.h"
#include "System/Time/TPCivilDate.h"
#include "System/XML/TPSafeXML.h"

namespace tp_plist {

namespace {

// Unix time of 2001-01-01T00:00:00Z, where absolute times start: 11323 days of 86400 seconds.
// parseDate subtracts it and XMLWriter::date adds it back, so both must use the same value.
constexpr int64_t kUnixToAbsolute = 978307200;
// Ties the writer's size cap to the reader's default input limit. XMLWriter::value compares the
// output so far with it before it writes each value.
constexpr size_t kMaxXMLOutput = TPPropertyListLimits{}.maxInputBytes;

// Created on first use and kept for the life of the process. Passing it to strtod_l makes '.' the
// decimal point even where the process locale uses a comma.
locale_t cLocale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// 1 - 0.F for a fraction's digits F without trailing zeros.
std::string complementFraction(std::string_view digits) {
    // Subtracts by hand: the last digit is taken from ten, the others from nine, so "25" becomes
    // "75" and "05" becomes "95". A trailing zero would turn into ':', which is why callers strip
    // zeros first.
    std::string out(digits);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('0' + (i + 1 == out.size() ? 10 : 9) - (out[i] - '0'));
    return out;
}

// Exactly the four characters XML counts as white space. Unlike isspace, this does not depend on
// the locale and does not accept form feed or vertical tab.
bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the caller's buffer and is valid only as long as that buffer. Text
// made of white space alone gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isXMLSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isXMLSpace(s.back())) s.remove_suffix(1);
    return s;
}

// ---- Reader -------------------------------------------------------------------

class XMLReader {
public:
    // The limits are held by reference, so they must outlive the reader, and errorOut must not be
    // null. Use one reader per document, because the size total is never reset.
    XMLReader(const TPPropertyListLimits& limits, std::string* errorOut) : limits_(limits), errorOut_(errorOut) {}
    TPObjectRef parseDocument(xmlDocPtr doc);

private:
    // Keeps the first message only, so the innermost and most exact error survives while callers
    // unwind. Returning null lets a parse method fail in one statement; null means failure
    // throughout the reader.
    TPObjectRef fail(std::string message) {
        if (errorOut_->empty()) *errorOut_ = std::move(message);
        return nullptr;
    }
    TPObjectRef failAt(const xmlNode* node, const std::string& message) {
        return fail(message + " (line " + std::to_string(xmlGetLineNo(node)) + ")");
    }
    // The text of a leaf element; false when it holds anything but text.
    bool text(const xmlNode* node, std::string& out);
    // The next element child from `node` on, skipping whitespace, comments
    // and processing instructions; false on other content.
    bool nextElement(const xmlNode*& node);
    TPObjectRef parseValue(const xmlNode* node, size_t depth);
    TPObjectRef parseDict(const xmlNode* node, size_t depth);
    bool isUIDDict(const xmlNode* node);
    TPObjectRef parseInteger(const xmlNode* node, std::string_view text);
    TPObjectRef parseReal(const xmlNode* node, std::string_view text);
    TPObjectRef parseDate(const xmlNode* node, std::string_view text);
    TPObjectRef parseData(const xmlNode* node, std::string_view text);
    // Counts decoded nodes and bytes against the tree limits.
    bool charge(const xmlNode* node, uint64_t nodes, uint64_t bytes) {
        // The total runs over the whole document, not per container, so parsing stops at the first
        // node or text that takes it past the limit.
        size_.add({nodes, bytes});
        if (size_.within(limits_.tree)) return true;
        failAt(node, size_.overLimitText(limits_.tree));
        return false;
    }

    const TPPropertyListLimits& limits_;
    std::string* const errorOut_;
    TPValueTreeSize size_;
};

bool XMLReader::text(const xmlNode* node, std::string& out) {
    // Cleared here because parseDict reuses one buffer for all its keys.
    out.clear();
    // Joins the text pieces around comments, processing instructions and CDATA boundaries: ab, a
    // comment, then cd reads as "abcd". Any other child, such as a nested element, is an error.
    for (const xmlNode* child = node->children; child; child = child->next) {
        switch (child->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            if (child->content) out += reinterpret_cast<const char*>(child->content);
            break;
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            break;
        default:
            failAt(child, std::string("unexpected content inside <") + reinterpret_cast<const char*>(node->name) + ">");
            return false;
        }
    }
    return true;
}

bool XMLReader::nextElement(const xmlNode*& node) {
    // Moves the caller's pointer. True means either that it now stands on an element or that it is
    // null because the siblings ran out, so callers must test for null themselves. False means an
    // error has been recorded.
    for (; node; node = node->next) {
        switch (node->type) {
        case XML_ELEMENT_NODE:
            return true;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE: {
            std::string_view content = node->content ? reinterpret_cast<const char*>(node->content) : "";
            if (!trim(content).empty()) {
                failAt(node, "unexpected text between elements");
                return false;
            }
            break;
        }
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            break;
        default:
            failAt(node, "unexpected node between elements");
            return false;
        }
    }
    return true;
}

TPObjectRef XMLReader::parseDocument(xmlDocPtr doc) {
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!root) return fail("the document has no root element");
    if (std::strcmp(reinterpret_cast<const char*>(root->name), "plist") != 0)
        return failAt(root, "the root element is not <plist>");
    // Expects exactly one value element: the first search must find one and the search after it
    // must reach the end. Comments and white space around the value are fine.
    const xmlNode* node = root->children;
    if (!nextElement(node)) return nullptr;
    if (!node) return failAt(root, "<plist> holds no value");
    TPObjectRef value = parseValue(node, 0);
    if (!value) return nullptr;
    node = node->next;
    if (!nextElement(node)) return nullptr;
    if (node) return failAt(node, "<plist> holds more than one value");
    return value;
}

bool XMLReader::isUIDDict(const xmlNode* node) {
    // nextElement and text record an error when they meet odd content, so the message is saved
    // here and put back before returning.
    std::string saved = *errorOut_;
    const xmlNode* key = node->children;
    // Looks for exactly one key named CF$UID followed by one integer element and nothing more.
    // Only the shape is tested; the number itself is read later by parseDict.
    std::string name;
    bool shaped = nextElement(key) && key && std::strcmp(reinterpret_cast<const char*>(key->name), "key") == 0 &&
                  text(key, name) && name == "CF$UID";
    const xmlNode* value = shaped ? key->next : nullptr;
    shaped = shaped && nextElement(value) && value &&
             std::strcmp(reinterpret_cast<const char*>(value->name), "integer") == 0;
    const xmlNode* rest = shaped ? value->next : nullptr;
    shaped = shaped && nextElement(rest) && !rest;
    *errorOut_ = std::move(saved);  // only a question; the real parse reports errors
    return shaped;
}

TPObjectRef XMLReader::parseDict(const xmlNode* node, size_t depth) {
    TPDictionaryRef dict = TPDictionary::create();
    std::string key;
    // Each round consumes a key and its value. At the end child is moved onto the value node, so
    // that the loop's step to the next sibling lands after the pair.
    for (const xmlNode* child = node->children;; child = child->next) {
        if (!nextElement(child)) return nullptr;
        if (!child) break;
        if (std::strcmp(reinterpret_cast<const char*>(child->name), "key") != 0)
            return failAt(child, "expected <key> in <dict>");
        if (!text(child, key)) return nullptr;
        if (!TPIsValidUTF8(key)) return failAt(child, "key is not valid UTF-8");
        // Only the key's bytes are charged here, with no node, because parseValue charges the
        // value as a node of its own.
        if (!charge(child, 0, key.size())) return nullptr;
        const xmlNode* valueNode = child->next;
        if (!nextElement(valueNode)) return nullptr;
        if (!valueNode) return failAt(child, "<key> without a value");
        // The recursion goes one level deeper, and parseValue checks the depth before it enters
        // another container.
        TPObjectRef value = parseValue(valueNode, depth + 1);
        if (!value) return nullptr;
        dict->set(key, std::move(value));
        child = valueNode;
    }
    // The archive's object references travel as one-key dictionaries.
    if (dict->count() == 1 && dict->entries()[0].first == "CF$UID") {
        if (auto number = TPCast<TPNumber>(dict->entries()[0].second)) {
            uint64_t uid;
            // A real, a negative number or a value that is no number leaves the dictionary as it
            // is. So CF$UID with 5 becomes the UID 5, while CF$UID with -1 stays a one-key
            // dictionary.
            if (!number->isReal() && !number->isNegative() && number->getUInt64(uid)) return TPArchiveUID::create(uid);
        }
    }
    return dict;
}

TPObjectRef XMLReader::parseInteger(const xmlNode* node, std::string_view s) {
    s = trim(s);
    bool negative = false;
    // The sign is taken off first and the digits are collected as an unsigned magnitude, so one
    // loop covers both the full unsigned range and the lowest signed value.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return failAt(node, "empty <integer>");
    uint64_t magnitude = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return failAt(node, "<integer> is not a decimal integer");
        // Tests before multiplying, since unsigned overflow would wrap silently. With
        // 1844674407370955161 collected, a next digit of 5 still fits and gives the 64-bit
        // maximum, while 6 is refused.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10)
            return failAt(node, "<integer> is out of range");
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!negative) return TPNumber::createUInt64(magnitude);
    // A negative number may have a magnitude of up to 2^63, one more than the largest positive
    // signed value, so -9223372036854775808 is accepted.
    if (magnitude > uint64_t{1} << 63) return failAt(node, "<integer> is out of range");
    // The negation is done in unsigned arithmetic, because negating 2^63 as a signed value would
    // overflow. For 5 the wrapped result is 2^64 - 5, which converts to -5.
    return TPNumber::createInt64(static_cast<int64_t>(0 - magnitude));
}

TPObjectRef XMLReader::parseReal(const xmlNode* node, std::string_view s) {
    // strtod_l needs a terminated string, which a view does not promise, so the trimmed text is
    // copied.
    std::string text(trim(s));
    if (text.empty()) return failAt(node, "empty <real>");
    const char* start = text.c_str();
    if (*start == '+') {
        ++start;
        // With the plus sign skipped, strtod_l would take a second sign as its own and read "+-5"
        // as -5, so that is refused here.
        if (*start == '+' || *start == '-') return failAt(node, "<real> is not a number");
    }
    char* end = nullptr;
    double value = strtod_l(start, &end, cLocale());
    // The whole text must be consumed. "1,5" stops at the comma and is an error, while the
    // writer's "nan", "inf" and "-inf" are words that strtod_l reads.
    if (end == start || *end != '\0') return failAt(node, "<real> is not a number");
    return TPNumber::createDouble(value);
}

TPObjectRef XMLReader::parseDate(const xmlNode* node, std::string_view s) {
    s = trim(s);
    // Reads exactly n digits at a fixed position. Signs, spaces and text that ends too early all
    // fail.
    auto digits = [&](size_t at, size_t n, unsigned& out) {
        if (at + n > s.size()) return false;
        out = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + static_cast<unsigned>(s[i] - '0');
        }
        return true;
    };
    unsigned year, month, day, hour, minute, second;
    // Twenty characters are the nineteen of the date and time plus the Z. Testing the length first
    // keeps the fixed index accesses that follow within the text.
    if (s.size() < 20 || !digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
        !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) ||
        s[16] != ':' || !digits(17, 2, second))
        return failAt(node, "<date> is not of the form YYYY-MM-DDTHH:MM:SSZ");
    // The month is checked before it is handed to TPDaysInMonth. A leap second written as 60 is
    // refused.
    if (month < 1 || month > 12 || day < 1 || day > TPDaysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return failAt(node, "<date> is out of range");
    std::string_view fraction;
    size_t at = 19;
    if (s[at] == '.') {
        size_t begin = ++at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        fraction = s.substr(begin, at - begin);
        if (fraction.empty()) return failAt(node, "<date> has an empty fraction");
    }
    // After the optional fraction exactly one character may be left, and it must be Z. Numeric
    // time zone offsets are therefore not accepted.
    if (at + 1 != s.size() || s[at] != 'Z') return failAt(node, "<date> is not of the form YYYY-MM-DDTHH:MM:SSZ");
    // Days since 1970 become seconds and are then moved to the 2001 epoch. For
    // 2001-01-01T00:00:01Z this is 11323 * 86400 + 1 - 978307200 = 1.
    const int64_t whole = TPDaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - kUnixToAbsolute;
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    if (fraction.empty()) return TPDate::create(static_cast<double>(whole));
    // Rebuild the exact decimal value and round it once.
    std::string decimal;
    // From the epoch on, the seconds and the fraction's digits simply join at the decimal point.
    // Adding them as doubles would round twice.
    if (whole >= 0) {
        decimal.append(std::to_string(whole)).append(1, '.').append(fraction);
    } else {
        // Before the epoch the fraction still counts forward from the whole second, so the decimal
        // needs its complement. For 2000-12-31T23:59:58.25Z whole is -2, and the text becomes
        // "-1.75": 2 - 1 = 1, then the complement of "25".
        decimal.append(1, '-').append(std::to_string(-whole - 1)).append(1, '.').append(complementFraction(fraction));
    }
    // A fraction just below one can round up to the next whole second; keep
    // the time inside the second it was written in, so that the date reads as
    // written and 9999-12-31T23:59:59.999999Z stays writable.
    const double next = static_cast<double>(whole + 1);
    double value = strtod_l(decimal.c_str(), nullptr, cLocale());
    if (value >= next) value = std::nextafter(next, -HUGE_VAL);
    return TPDate::create(value);
}

int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

TPObjectRef XMLReader::parseData(const xmlNode* node, std::string_view s) {
    std::vector<uint8_t> bytes;
    // Four symbols give three bytes; the extra three leave room for an incomplete last group.
    // White space only makes the estimate larger.
    bytes.reserve(s.size() / 4 * 3 + 3);
    uint32_t accumulator = 0;
    unsigned bits = 0, symbols = 0, padding = 0;
    for (unsigned char c : s) {
        if (isXMLSpace(static_cast<char>(c))) continue;
        // Padding is merely counted here and judged after the loop. Once a '=' has been seen, any
        // further symbol is an error.
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = base64Value(c);
        if (v < 0 || padding) return failAt(node, "<data> is not valid base64");
        ++symbols;
        // Old bits drop off the top of the 32-bit accumulator, which does no harm because they
        // have already been written out. For "TWFu" the first two symbols, 19 and 22, give 1238;
        // shifting out the four spare bits leaves 77, the letter M.
        accumulator = (accumulator << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>(accumulator >> bits));
        }
    }
    // One leftover symbol carries six bits, too few for a byte. Padding may be left out, but when
    // present it must complete the group: "TQ" and "TQ==" both decode, "TQ=" does not.
    const unsigned rest = symbols % 4;
    if (rest == 1 || padding > 2 || (padding && (symbols + padding) % 4 != 0))
        return failAt(node, "<data> is not valid base64");
    return TPData::create(std::move(bytes));
}

TPObjectRef XMLReader::parseValue(const xmlNode* node, size_t depth) {
    // Charged before the element is looked at, so every value counts as one node, containers
    // included, before memory is spent on its children.
    if (!charge(node, 1, 0)) return nullptr;
    const char* name = reinterpret_cast<const char*>(node->name);
    const bool isDict = std::strcmp(name, "dict") == 0, isArray = std::strcmp(name, "array") == 0;
    if (isDict || isArray) {
        // An archive UID is a leaf of the value model even though XML spells
        // it as a dictionary, so it does not count against the depth limit.
        if (depth >= limits_.maxDepth && !(isDict && isUIDDict(node)))
            return failAt(node, "nesting is deeper than the limit of " + std::to_string(limits_.maxDepth));
        if (isDict) return parseDict(node, depth);
        TPArrayRef array = TPArray::create();
        // nextElement may move child past white space and comments; after each value the loop
        // steps on to the following sibling.
        for (const xmlNode* child = node->children;; child = child->next) {
            if (!nextElement(child)) return nullptr;
            if (!child) break;
            TPObjectRef value = parseValue(child, depth + 1);
            if (!value) return nullptr;
            array->append(std::move(value));
        }
        return array;
    }
    if (std::strcmp(name, "true") == 0 || std::strcmp(name, "false") == 0) {
        std::string content;
        if (!text(node, content)) return nullptr;
        // White space and comments between the tags are tolerated; any other text is refused.
        if (!trim(content).empty()) return failAt(node, std::string("<") + name + "> must be empty");
        return TPBoolean::create(name[0] == 't');
    }
    std::string content;
    if (std::strcmp(name, "string") == 0) {
        // The bytes are charged before the string object is built, so an oversized text is refused
        // before it is copied again.
        if (!text(node, content) || !charge(node, 0, content.size())) return nullptr;
        TPStringRef string = TPString::create(content);
        if (!string) return failAt(node, "<string> is not valid UTF-8");
        return string;
    }
    // When text fails it has already recorded the reason, so here and in the cases below null is
    // returned without a new message.
    if (std::strcmp(name, "integer") == 0) return text(node, content) ? parseInteger(node, content) : nullptr;
    if (std::strcmp(name, "real") == 0) return text(node, content) ? parseReal(node, content) : nullptr;
    if (std::strcmp(name, "date") == 0) return text(node, content) ? parseDate(node, content) : nullptr;
    if (std::strcmp(name, "data") == 0)
        return text(node, content) && charge(node, 0, content.size() / 4 * 3) ? parseData(node, content) : nullptr;
    // Reached when a key stands where a value belongs, for example in an array or directly after
    // another key. It gets a clearer message than an unknown element would.
    if (std::strcmp(name, "key") == 0) return failAt(node, "<key> outside a <dict>");
    return failAt(node, std::string("unknown element <") + name + ">");
}

// ---- Writer -------------------------------------------------------------------

class XMLWriter {
public:
    XMLWriter(std::vector<uint8_t>& out, std::string* errorOut) : out_(out), errorOut_(errorOut) {}
    bool run(const TPObjectRef& plist);

private:
    // Counterpart of XMLReader::fail: the first message wins, and false travels up through the
    // recursion.
    bool fail(std::string message) {
        if (errorOut_->empty()) *errorOut_ = std::move(message);
        return false;
    }
    void put(std::string_view s) {
        const size_t at = out_.size();
        out_.resize(at + s.size());
        std::memcpy(out_.data() + at, s.data(), s.size());
    }
    void indent(size_t depth) { out_.insert(out_.end(), depth, '\t'); }
    bool escaped(std::string_view s);
    bool value(const TPObject* object, size_t depth);
    bool date(double t);

    std::vector<uint8_t>& out_;
    std::string* const errorOut_;
    // The containers being written right now, from the outermost to the current one. Because only
    // these are held, an object that appears twice side by side is no cycle and is written out
    // twice.
    std::vector<const TPObject*> path_;
};

bool XMLWriter::escaped(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The continue statements belong to the for loop, so an escaped character skips the checks
        // below the switch.
        switch (c) {
        case '&':
            put("&amp;");
            continue;
        case '<':
            put("&lt;");
            continue;
        case '>':
            put("&gt;");
            continue;
        case '\r':
            put("&#13;");  // a literal CR would be read back as LF
            continue;
        case '\t':
        case '\n':
            out_.push_back(c);
            continue;
        default:
            break;
        }
        // Tab, line feed and carriage return were handled above, so everything left below 0x20,
        // the zero byte included, is refused. Not even a character reference may name these in XML
        // 1.0.
        if (c < 0x20) return fail("a string holds a control character that XML cannot carry");
        // U+FFFE and U+FFFF are not XML characters either.
        if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
            return fail("a string holds a noncharacter that XML cannot carry");
        // Bytes of multi-byte UTF-8 sequences pass through unchanged, as the header declares that
        // encoding.
        out_.push_back(c);
    }
    return true;
}

bool XMLWriter::date(double t) {
    // A coarse bound of roughly 12,700 years either side of 2001. It keeps the integer arithmetic
    // below far from overflow; the exact limit is the year check further down.
    if (!std::isfinite(t) || std::fabs(t) > 4e11) return fail("a date is out of the range XML can carry");
    char buffer[1100];
    // Fixed notation without a precision gives the shortest digits that read back to the same
    // double, and never an exponent. Working on these digits avoids the rounding that splitting
    // the double by arithmetic could bring. Even the tiniest values need only some 330 characters.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, t, std::chars_format::fixed);
    if (result.ec != std::errc()) return fail("a date cannot be formatted");
    std::string_view s(buffer, static_cast<size_t>(result.ptr - buffer));
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    std::string_view intPart = s, fraction;
    if (size_t dot = s.find('.'); dot != std::string_view::npos) {
        intPart = s.substr(0, dot);
        fraction = s.substr(dot + 1);
    }
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    int64_t magnitude = 0;
    for (char c : intPart) magnitude = magnitude * 10 + (c - '0');
    int64_t whole = negative ? -magnitude : magnitude;
    std::string fractionDigits(fraction);
    // A calendar fraction always counts forward, so a negative time moves down to the second
    // before it. For -1.75 whole becomes -2 and the fraction "25", which gives 23:59:58.25 on
    // 2000-12-31. This mirrors the negative case in parseDate.
    if (negative && !fraction.empty()) {
        whole -= 1;
        fractionDigits = complementFraction(fraction);
    }
    const int64_t unixTime = whole + kUnixToAbsolute;
    int64_t days = unixTime / 86400, secs = unixTime % 86400;
    // Integer division rounds towards zero, but the day must be rounded down. Unix time -1 gives
    // day 0 and second -1, corrected to day -1 and second 86399, the last second of 1969.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    int64_t year;
    unsigned month, day;
    TPCivilFromDays(days, year, month, day);
    // The format has exactly four year digits and no sign, and parseDate reads no more than that.
    if (year < 0 || year > 9999) return fail("a date is out of the range XML can carry");
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(year), month, day,
                          static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    put("<date>");
    put(std::string_view(text, static_cast<size_t>(n)));
    if (!fractionDigits.empty()) {
        out_.push_back('.');
        put(fractionDigits);
    }
    put("Z</date>\n");
    return true;
}

bool XMLWriter::value(const TPObject* object, size_t depth) {
    if (!object) return fail("the property list contains a null reference");
    if (out_.size() > kMaxXMLOutput) return fail("the XML property list would be larger than " +
                                                  std::to_string(kMaxXMLOutput) + " bytes");
    // Done once for every kind of value, so the cases below indent only their inner lines and
    // closing tags.
    indent(depth);
    char buffer[64];
    switch (object->typeID()) {
    case kTPTypeIDBoolean:
        put(static_cast<const TPBoolean*>(object)->value() ? "<true/>\n" : "<false/>\n");
        return true;
    case kTPTypeIDNumber: {
        const auto* number = static_cast<const TPNumber*>(object);
        if (number->isReal()) {
            const double d = number->doubleValue();
            put("<real>");
            // NaN and the infinities are spelled out as words that parseReal accepts through
            // strtod_l.
            if (std::isnan(d)) {
                put("nan");
            } else if (std::isinf(d)) {
                put(d > 0 ? "inf" : "-inf");
            } else {
                auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
                put(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
            }
            put("</real>\n");
        } else {
            // The kind decides which accessor is used, because a value above 2^63 - 1 fits only
            // the unsigned form.
            auto result = number->kind() == TPNumber::Kind::UInt64
                              ? std::to_chars(buffer, buffer + sizeof buffer, number->uint64Value())
                              : std::to_chars(buffer, buffer + sizeof buffer, number->int64Value());
            put("<integer>");
            put(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
            put("</integer>\n");
        }
        return true;
    }
    case kTPTypeIDString:
        put("<string>");
        if (!escaped(static_cast<const TPString*>(object)->str())) return false;
        put("</string>\n");
        return true;
    case kTPTypeIDData: {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const auto* data = static_cast<const TPData*>(object);
        const uint8_t* p = data->bytes();
        const size_t n = data->length();
        put("<data>");
        const size_t at = out_.size();
        // The output grows once by the exact encoded length, four characters for each started
        // group of three bytes: 4 bytes need 8. The loop then writes through a raw pointer, so
        // nothing may be added to out_ until it is finished.
        out_.resize(at + (n + 2) / 3 * 4);
        char* w = reinterpret_cast<char*>(out_.data() + at);
        size_t i = 0;
        for (; i + 3 <= n; i += 3) {
            uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
            *w++ = alphabet[v >> 18];
            *w++ = alphabet[(v >> 12) & 63];
            *w++ = alphabet[(v >> 6) & 63];
            *w++ = alphabet[v & 63];
        }
        // One or two bytes remain and the missing ones count as zero. The single byte "M" becomes
        // "TQ==", the two bytes "Ma" become "TWE=".
        if (i < n) {
            uint32_t v = uint32_t{p[i]} << 16;
            if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
            *w++ = alphabet[v >> 18];
            *w++ = alphabet[(v >> 12) & 63];
            *w++ = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
            *w++ = '=';
        }
        put("</data>\n");
        return true;
    }
    case kTPTypeIDDate:
        return date(static_cast<const TPDate*>(object)->absoluteTime());
    case kTPTypeIDArchiveUID: {
        // Written directly as a one-key dictionary without touching path_ or the depth limit,
        // since a UID is a leaf. parseDict turns this shape back into a UID.
        auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<const TPArchiveUID*>(object)->value());
        put("<dict>\n");
        indent(depth + 1);
        put("<key>CF$UID</key>\n");
        indent(depth + 1);
        put("<integer>");
        put(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
        put("</integer>\n");
        indent(depth);
        put("</dict>\n");
        return true;
    }
    case kTPTypeIDArray:
    case kTPTypeIDDictionary: {
        // Bounds the recursion, and with it the length of path_, so the cycle search below stays
        // short.
        if (depth >= kWriterMaxDepth)
            return fail("nesting is deeper than the limit of " + std::to_string(kWriterMaxDepth));
        for (const TPObject* open : path_)
            if (open == object) return fail("the property list contains a cycle");
        path_.push_back(object);
        if (object->typeID() == kTPTypeIDArray) {
            const auto& items = static_cast<const TPArray*>(object)->items();
            if (items.empty()) {
                put("<array/>\n");
            } else {
                put("<array>\n");
                // A null item needs no test here, as the recursive call reports it.
                for (const auto& item : items)
                    if (!value(item.get(), depth + 1)) return false;
                indent(depth);
                put("</array>\n");
            }
        } else {
            const auto& entries = static_cast<const TPDictionary*>(object)->entries();
            if (entries.empty()) {
                put("<dict/>\n");
            } else {
                put("<dict>\n");
                // Entries are written in the order the dictionary holds them; no sorting takes
                // place here.
                for (const auto& [key, item] : entries) {
                    indent(depth + 1);
                    put("<key>");
                    if (!escaped(key)) return false;
                    put("</key>\n");
                    if (!value(item.get(), depth + 1)) return false;
                }
                indent(depth);
                put("</dict>\n");
            }
        }
        // Reached only on success. After a failure path_ keeps its entries, which does not matter
        // because writeXML makes a new writer for each call.
        path_.pop_back();
        return true;
    }
    default:
        return fail("an object of class " + object->className() + " cannot be written to an XML property list");
    }
}

bool XMLWriter::run(const TPObjectRef& plist) {
    // Earlier contents of the caller's buffer are dropped, even if writing then fails.
    out_.clear();
    put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n");
    if (!value(plist.get(), 0)) return false;
    put("</plist>\n");
    return true;
}

}  // namespace

TPObjectRef readXML(const uint8_t* bytes, size_t length, const TPPropertyListLimits& limits, std::string* errorOut) {
    // The parser's message is collected separately so that its opening words can be changed to
    // speak of a property list before it reaches the caller.
    std::string why;
    TPXMLDocPtr doc = TPSafeXMLReadMemory(bytes, length, &why);
    if (!doc) {
        // Keep the reader's own wording for the property-list case.
        const std::string generic = "the XML document ";
        *errorOut = why.rfind(generic, 0) == 0 ? "the XML property list " + why.substr(generic.size()) : why;
        return nullptr;
    }
    // errorOut should be empty at this point, because the reader keeps a message that is already
    // there and would drop its own.
    XMLReader reader(limits, errorOut);
    return reader.parseDocument(doc.get());
}

// When this returns false, out may hold the part written before the error and must not be used as
// a document. As in readXML, errorOut must not be null.
bool writeXML(const TPObjectRef& plist, std::vector<uint8_t>& out, std::string* errorOut) {
    XMLWriter writer(out, errorOut);
    return writer.run(plist);
}

}  // namespace tp_plist
