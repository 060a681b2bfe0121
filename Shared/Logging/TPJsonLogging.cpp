/*
 * Writes TPObject trees and plain values as JSON text to a stream or a string.
 * tp_json_serializeValue picks the form by type ID and recurses through object_ostream and
 * array_ostream, which write brackets and commas and hand out a value_ostream slot per member or
 * element. A slot takes at most one value, and the add methods here also throw if it got none. The
 * output shares one sink, whose last buffered bytes reach the target when it is destroyed, so the
 * target must not be read before then.
 */
#include "Shared/Logging/TPJsonLogging.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "System/Value/TPError.h"
#include "System/Value/TPValue.h"

namespace tp_json {

namespace {

constexpr const char* kMultipleValues = "Attempt to write value multiple times";
constexpr const char* kNoValue = "No value written for object";
constexpr const char* kNullKey = "nullptr key not allowed";

// What a byte needs when it appears in a string: 0 copy, 1 special.
struct EscapeTable {
    unsigned char special[256] = {};
    constexpr EscapeTable() {
        // Bytes from 0x80 up stay 0, so UTF-8 sequences pass through unchanged.
        for (int c = 0; c < 0x20; ++c) special[c] = 1;
        special[static_cast<unsigned char>('"')] = 1;
        special[static_cast<unsigned char>('\\')] = 1;
    }
};
constexpr EscapeTable kEscape;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// ---- sink ---------------------------------------------------------------------

sink::sink(std::ostream& os) : os_(&os) {
    // The stream's number format is read once here, so flags changed on it later do not affect the
    // fast path. That path uses std::to_chars, which knows no locale, showpos, showpoint or
    // uppercase; streams with such settings format their own numbers.
    const std::ios_base::fmtflags flags = os.flags();
    const std::ios_base::fmtflags field = flags & std::ios_base::floatfield;
    const bool plain = !(flags & (std::ios_base::showpos | std::ios_base::showpoint | std::ios_base::uppercase)) &&
                       os.getloc() == std::locale::classic();
    std::streamsize precision = os.precision();
    if (precision < 0) precision = 6;
    precision_ = static_cast<int>(precision > 1000 ? 1000 : precision);
    if (!plain || precision > 1000) {
        format_ = Format::Stream;
    } else if (field == std::ios_base::fixed) {
        format_ = Format::Fixed;
    } else if (field == std::ios_base::scientific) {
        format_ = Format::Scientific;
    } else if (field == std::ios_base::fmtflags{}) {
        format_ = Format::General;
    } else {
        format_ = Format::Stream;  // hexfloat
    }
}

sink::sink(std::string& out) : str_(&out) {}

sink::~sink() { drain(); }

void sink::drain() {
    if (len_ == 0) return;
    if (os_) {
        os_->write(buf_, static_cast<std::streamsize>(len_));
    } else {
        str_->append(buf_, len_);
    }
    len_ = 0;
}

void sink::writeSlow(const char* bytes, size_t n) {
    // Buffered bytes go out first, so the output keeps its order. A piece smaller than the buffer
    // then starts a new one; a larger one goes straight to the target.
    drain();
    if (n < kCapacity) {
        std::memcpy(buf_, bytes, n);
        len_ = n;
    } else if (os_) {
        os_->write(bytes, static_cast<std::streamsize>(n));
    } else {
        str_->append(bytes, n);
    }
}

void sink::writeInteger(long long value) {
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    write(text, static_cast<size_t>(result.ptr - text));
}

void sink::writeDouble(double value) {
    // The largest double has 309 digits before the point, so fixed output with 6 decimals fits;
    // with 200 decimals it would not, and to_chars then reports an error that leads to the
    // fallback below.
    char text[400];
    std::to_chars_result result{};
    switch (format_) {
        case Format::General: {
            // Whole numbers with no more digits than the precision print as
            // plain integers in general notation; skip the float formatter.
            if (value > -1e15 && value < 1e15 && value == std::trunc(value) && !(value == 0 && std::signbit(value))) {
                long long whole = static_cast<long long>(value);
                unsigned long long magnitude = whole < 0 ? 0ull - static_cast<unsigned long long>(whole)
                                                         : static_cast<unsigned long long>(whole);
                int digits = 1;
                for (unsigned long long m = magnitude; m >= 10; m /= 10) ++digits;
                // At precision 6, 123456 has 6 digits and prints as it is; 1234567 has 7 and goes
                // to the formatter, which gives 1.23457e+06. Precision 0 counts as 1 in general
                // notation. Negative zero was kept out above because an integer would lose its
                // sign.
                if (digits <= (precision_ == 0 ? 1 : precision_)) {
                    writeInteger(whole);
                    return;
                }
            }
            result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, precision_);
            break;
        }
        case Format::Fixed:
            result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, precision_);
            break;
        case Format::Scientific:
            result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, precision_);
            break;
        case Format::Stream:
            writeFormattedFallback(value);
            return;
    }
    if (result.ec == std::errc{}) {
        write(text, static_cast<size_t>(result.ptr - text));
    } else {
        writeFormattedFallback(value);
    }
}

// Flags, locales or precisions the fast path does not cover: let the stream
// format the number itself (or a classic-locale string stream with the same
// flags for a string target, which only reaches here for huge fixed output).
void sink::writeFormattedFallback(double value) {
    if (os_) {
        // The stream's own number output bypasses buf_, so earlier bytes must leave first.
        drain();
        // width(0) returns the old width and stops it from padding the number; it is put back for
        // the caller afterwards, because the insertion leaves it at 0.
        const std::streamsize width = os_->width(0);
        *os_ << value;
        os_->width(width);
        return;
    }
    std::ostringstream formatted;
    formatted.imbue(std::locale::classic());
    formatted.precision(precision_);
    if (format_ == Format::Fixed) formatted << std::fixed;
    if (format_ == Format::Scientific) formatted << std::scientific;
    formatted << value;
    write(formatted.str());
}

// ---- escaping -----------------------------------------------------------------

namespace {

// The escape for one special byte at `p` (inside [p, end)), written at `dst`;
// returns the new end of output and advances `p` past what it consumed.
inline char* escapeSpecial(char* dst, const char*& p, const char* end) {
    static constexpr char kHex[] = "0123456789abcdef";
    const unsigned char c = static_cast<unsigned char>(*p);
    char letter = 0;
    switch (c) {
        case '"': letter = '"'; break;
        case '\b': letter = 'b'; break;
        case '\t': letter = 't'; break;
        case '\n': letter = 'n'; break;
        case '\f': letter = 'f'; break;
        case '\r': letter = 'r'; break;
        case '\\':
            if (end - p >= 6 && p[1] == 'u' && isHex(p[2]) && isHex(p[3]) && isHex(p[4]) && isHex(p[5])) {
                // An escape that is already present stays as it is.
                std::memcpy(dst, p, 6);
                p += 6;
                return dst + 6;
            }
            letter = '\\';
            break;
        default:
            // Raw control bytes are not allowed inside JSON strings.
            dst[0] = '\\';
            dst[1] = 'u';
            dst[2] = '0';
            dst[3] = '0';
            dst[4] = kHex[c >> 4];
            dst[5] = kHex[c & 0xf];
            ++p;
            return dst + 6;
    }
    dst[0] = '\\';
    dst[1] = letter;
    ++p;
    return dst + 2;
}

}  // namespace

void write_escaped_str(sink& out, std::string_view text) {
    // Common case: the worst-case output fits the buffer, so bytes are copied
    // straight into it with no per-run calls.
    if (text.size() <= 512) {
        // Each byte grows to at most six, plus two quotes, so 512 bytes need 3074. When reserve
        // returns null, the piecewise path below does the work.
        if (char* dst = out.reserve(text.size() * 6 + 2)) {
            const char* p = text.data();
            const char* end = p + text.size();
            *dst++ = '"';
            while (p < end) {
                if (!kEscape.special[static_cast<unsigned char>(*p)]) {
                    *dst++ = *p++;
                } else {
                    dst = escapeSpecial(dst, p, end);
                }
            }
            *dst++ = '"';
            out.commit(dst);
            return;
        }
    }
    out.put('"');
    const char* p = text.data();
    const char* end = p + text.size();
    // run marks the first byte not yet written; ordinary bytes only move p, and each special byte
    // sends out the run before its escape.
    const char* run = p;
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!kEscape.special[c]) {
            ++p;
            continue;
        }
        out.write(run, static_cast<size_t>(p - run));
        char escaped[6];
        char* stop = escapeSpecial(escaped, p, end);
        out.write(escaped, static_cast<size_t>(stop - escaped));
        run = p;
    }
    out.write(run, static_cast<size_t>(p - run));
    out.put('"');
}

void write_escaped_str(sink& out, const char* text) {
    // A null pointer becomes the JSON word null, without quotes, while an empty string becomes two
    // quotes.
    if (!text) {
        out.write("null", 4);
        return;
    }
    write_escaped_str(out, std::string_view(text));
}

void write_escaped_str(std::ostream& os, const char* text) {
    sink out(os);
    write_escaped_str(out, text);
}

// ---- value_ostream --------------------------------------------------------------

void value_ostream::claim() {
    // Checked before any output, so a second value throws without adding bytes to the text.
    if (written_) throw std::runtime_error(kMultipleValues);
    written_ = true;
}

void value_ostream::write_null() {
    claim();
    os_->write("null", 4);
}

void value_ostream::write_number(double value) {
    claim();
    // JSON has no number form for NaN and the infinities, so fixed words are written instead of
    // what the formatter would print.
    if (std::isnan(value)) {
        os_->write("NaN", 3);
    } else if (std::isinf(value)) {
        if (value > 0) os_->write("Infinity", 8);
        else os_->write("-Infinity", 9);
    } else {
        os_->writeDouble(value);
    }
}

void value_ostream::write_integer(long long value) {
    claim();
    os_->writeInteger(value);
}

void value_ostream::write_string(const char* text) {
    claim();
    write_escaped_str(*os_, text);
}

void value_ostream::write_string(std::string_view text) {
    claim();
    write_escaped_str(*os_, text);
}

void value_ostream::write_raw(std::string_view json) {
    // The text goes out unescaped and unchecked, so the caller must pass one complete JSON value.
    claim();
    os_->write(json);
}

object_ostream value_ostream::open_object() {
    // Opening counts as the write, so an empty object satisfies checkWritten.
    claim();
    return object_ostream(*os_);
}

array_ostream value_ostream::open_array() {
    claim();
    return array_ostream(*os_);
}

void checkWritten(const value_ostream& slot) {
    // Without this, a callback that writes nothing would leave a key and colon with no value.
    if (!slot.written()) throw std::runtime_error(kNoValue);
}

// ---- object_ostream -------------------------------------------------------------

object_ostream::object_ostream(sink& out) : os_(&out), uncaught_(std::uncaught_exceptions()) { os_->put('{'); }

// The source loses its sink, so only the new object writes the closing brace.
object_ostream::object_ostream(object_ostream&& other) noexcept
    : first_(other.first_), os_(std::exchange(other.os_, nullptr)), uncaught_(other.uncaught_) {}

object_ostream::~object_ostream() {
    // The exception count differs from the one at construction when a newer exception is unwinding
    // through this object; the brace is then left out, so a half-written object is not closed as
    // if it were complete.
    if (os_ && std::uncaught_exceptions() == uncaught_) os_->put('}');
}

void object_ostream::close() {
    if (!os_) return;
    os_->put('}');
    // Keeps the destructor from writing a second brace. Members must be added before this call, as
    // beginMember needs os_.
    os_ = nullptr;
}

value_ostream object_ostream::beginMember(std::string_view key) {
    if (!first_) os_->put(',');
    first_ = false;
    // A default string_view has null data and is refused; an empty std::string has non-null data
    // and gives the key "". The comma is already out when this throws.
    if (key.data() == nullptr) throw std::runtime_error(kNullKey);
    write_escaped_str(*os_, key);
    os_->put(':');
    return value_ostream(*os_);
}

value_ostream object_ostream::beginMember(const char* key) {
    // Tested here because building a string_view from a null pointer is undefined; the comma
    // handling matches the other overload.
    if (!key) {
        if (!first_) os_->put(',');
        first_ = false;
        throw std::runtime_error(kNullKey);
    }
    return beginMember(std::string_view(key));
}

void object_ostream::add(std::string_view key, const TPObject* value) {
    value_ostream slot = beginMember(key);
    tp_json_serializeValue(value, slot);
    checkWritten(slot);
}

// ---- array_ostream --------------------------------------------------------------

array_ostream::array_ostream(sink& out) : os_(&out), uncaught_(std::uncaught_exceptions()) { os_->put('['); }

array_ostream::array_ostream(array_ostream&& other) noexcept
    : first_(other.first_), os_(std::exchange(other.os_, nullptr)), uncaught_(other.uncaught_) {}

array_ostream::~array_ostream() {
    if (os_ && std::uncaught_exceptions() == uncaught_) os_->put(']');
}

void array_ostream::close() {
    if (!os_) return;
    os_->put(']');
    os_ = nullptr;
}

value_ostream array_ostream::beginElement() {
    if (!first_) os_->put(',');
    first_ = false;
    return value_ostream(*os_);
}

void array_ostream::add(const TPObject* value) {
    value_ostream slot = beginElement();
    tp_json_serializeValue(value, slot);
    checkWritten(slot);
}

}  // namespace tp_json

// ---- value operations -----------------------------------------------------------

namespace {

using tp_json::array_ostream;
using tp_json::object_ostream;
using tp_json::value_ostream;

void writeClassAndDescription(object_ostream& object, const TPObject& receiver) {
    const std::string className = receiver.className();
    object.add("class", [&](value_ostream& slot) { slot.write_string(std::string_view(className)); });
    const std::string description = receiver.description();
    object.add("description", [&](value_ostream& slot) { slot.write_string(std::string_view(description)); });
}

template <class Items>
void writeElements(value_ostream& slot, const Items& items) {
    array_ostream array = slot.open_array();
    for (const TPObjectRef& item : items) array.add(item.get());
    array.close();
}

}  // namespace

void tp_json_serializeValue(const TPObject* receiver, value_ostream& slot) {
    if (!receiver) {
        slot.write_null();
        return;
    }
    switch (receiver->typeID()) {
        case kTPTypeIDNull:
            slot.write_null();
            return;
        case kTPTypeIDBoolean:
            // Booleans come out as numbers in the sink's format: 1 or 0 in general notation, 1.00
            // for true in fixed notation with precision 2.
            slot.write_number(static_cast<const TPBoolean*>(receiver)->value() ? 1.0 : 0.0);
            return;
        case kTPTypeIDNumber:
            slot.write_number(static_cast<const TPNumber*>(receiver)->doubleValue());
            return;
        case kTPTypeIDString:
            slot.write_string(std::string_view(static_cast<const TPString*>(receiver)->str()));
            return;
        case kTPTypeIDArray:
            writeElements(slot, static_cast<const TPArray*>(receiver)->items());
            return;
        case kTPTypeIDSet:
            writeElements(slot, static_cast<const TPSet*>(receiver)->items());
            return;
        case kTPTypeIDDictionary: {
            object_ostream object = slot.open_object();
            for (const auto& [key, value] : static_cast<const TPDictionary*>(receiver)->entries())
                object.add(std::string_view(key), value.get());
            object.close();
            return;
        }
        case kTPTypeIDError: {
            const auto* error = TPCastRaw<TPError>(receiver);
            // An object with this type ID that does not cast to TPError leaves the switch and gets
            // the class and description form.
            if (!error) break;
            object_ostream object = slot.open_object();
            object.add("code", [&](value_ostream& s) { s.write_integer(error->code()); });
            object.add("domain", [&](value_ostream& s) { s.write_string(std::string_view(error->domain())); });
            object.add("userInfo", error->userInfo().get());
            // Errors with another class name get these two extra fields; a plain TPError has just
            // code, domain and userInfo.
            if (error->className() != "TPError") writeClassAndDescription(object, *error);
            object.close();
            return;
        }
        default:
            break;
    }
    // Types without a form of their own become an object with class name and description instead
    // of failing.
    object_ostream object = slot.open_object();
    writeClassAndDescription(object, *receiver);
    object.close();
}

std::string tp_json_serializeKey(const TPObject& receiver) {
    switch (receiver.typeID()) {
        case kTPTypeIDString:
            // The text is returned as it is; quotes and escapes are added when beginMember writes
            // it as a key.
            return static_cast<const TPString&>(receiver).str();
        case kTPTypeIDNumber:
            return receiver.description();
        case kTPTypeIDBoolean:
            // Booleans are numbers here, as in the value operation.
            return static_cast<const TPBoolean&>(receiver).value() ? "1" : "0";
        case kTPTypeIDNull:
            return "null";
        default: {
            char address[32];
            std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&receiver));
            std::string key = "<";
            key += receiver.className();
            key += ": ";
            key += address;
            key += '>';
            return key;
        }
    }
}

void TPJsonWrite(std::ostream& os, const TPObjectRef& value) {
    tp_json::sink out(os);
    value_ostream slot(out);
    tp_json_serializeValue(value, slot);
}

std::string TPJsonString(const TPObjectRef& value) {
    std::string text;
    {
        // The inner scope destroys the sink, which drains its last bytes into text before the
        // return.
        tp_json::sink out(text);
        value_ostream slot(out);
        tp_json_serializeValue(value, slot);
    }
    return text;
}
