// JSON text for any value of the value model, for logs and the tool's --json
// output. Two layers:
//
//  - A small streaming writer (`value_ostream`, `object_ostream`,
//    `array_ostream`) whose types make sure every value slot receives exactly
//    one value and that members and elements are separated correctly. Misuse
//    throws std::runtime_error; the output then holds the text written so far.
//  - The value operations `tp_json_serializeValue` (an object as one JSON
//    value) and `tp_json_serializeKey` (the text an object stands for as a
//    dictionary key), dispatched over typeID().
//
// Output is compact (no spaces). Numbers are read as doubles and written with
// the target stream's floating-point formatting (6 significant digits by
// default); NaN and infinities become the bare tokens NaN, Infinity and
// -Infinity.
//
// All text goes through a `sink`, a fixed buffer in front of a std::ostream
// or a std::string, so that the writer touches the stream once per few
// kilobytes instead of once per character.
//
// Thread rule: a sink and the slots, objects and arrays on it are used by one
// thread at a time; the value operations only read the values.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "System/Value/TPObject.h"

namespace tp_json {

// Buffered output. Writing to a std::ostream flushes on flush() and on
// destruction; stream errors are left in the stream's state. Writing to a
// std::string appends to it.
class sink {
public:
    explicit sink(std::ostream& os);
    explicit sink(std::string& out);
    ~sink();
    sink(const sink&) = delete;
    sink& operator=(const sink&) = delete;

    void put(char c) {
        if (len_ == kCapacity) drain();
        buf_[len_++] = c;
    }
    void write(const char* bytes, size_t n) {
        if (n <= kCapacity - len_) {
            std::memcpy(buf_ + len_, bytes, n);
            len_ += n;
        } else {
            writeSlow(bytes, n);
        }
    }
    void write(std::string_view text) { write(text.data(), text.size()); }

    // A double in the target's floating-point formatting (the caller has
    // already handled NaN and infinities).
    void writeDouble(double value);
    void writeInteger(long long value);

    // Room for `n` bytes at the end of the buffer, written in place and
    // ended with commit(); null when `n` exceeds the buffer.
    char* reserve(size_t n) {
        if (kCapacity - len_ < n) {
            drain();
            if (n > kCapacity) return nullptr;
        }
        return buf_ + len_;
    }
    void commit(char* end) { len_ = static_cast<size_t>(end - buf_); }

    // Hands everything buffered to the target.
    void flush() { drain(); }

private:
    enum class Format : unsigned char { General, Fixed, Scientific, Stream };
    static constexpr size_t kCapacity = 4096;

    void drain();
    void writeSlow(const char* bytes, size_t n);
    void writeFormattedFallback(double value);

    std::ostream* os_ = nullptr;   // exactly one of os_ and str_ is set
    std::string* str_ = nullptr;
    Format format_ = Format::General;  // captured from the stream at construction
    int precision_ = 6;
    size_t len_ = 0;
    char buf_[kCapacity];
};

// Writes "null" for no text, otherwise the quoted, escaped text: a double
// quote and a backslash are escaped, so are backspace, tab, line feed, form
// feed and carriage return (as \b \t \n \f \r) and every other control byte
// (as \u00XX, so the output stays valid JSON); a backslash that already starts
// a \uXXXX escape is kept as it is; bytes of 128 and above are copied.
void write_escaped_str(sink& out, const char* text);
void write_escaped_str(sink& out, std::string_view text);
void write_escaped_str(std::ostream& os, const char* text);

class object_ostream;
class array_ostream;

// A slot for exactly one JSON value.
class value_ostream {
public:
    explicit value_ostream(sink& out) : os_(&out) {}

    bool written() const { return written_; }

    void write_null();
    void write_number(double value);         // NaN / Infinity / -Infinity tokens
    void write_integer(long long value);
    void write_string(const char* text);     // null text writes null
    void write_string(std::string_view text);
    // Raw, already valid JSON text.
    void write_raw(std::string_view json);

    // The slot becomes written and "{" / "[" is written.
    object_ostream open_object();
    array_ostream open_array();

private:
    void claim();  // throws when already written

    bool written_ = false;
    sink* os_;
};

// Throws "No value written for object" when the slot holds no value.
void checkWritten(const value_ostream& slot);

// Members of an open JSON object. Closing writes "}"; an object still open
// when destroyed is closed, unless an exception is unwinding.
class object_ostream {
public:
    object_ostream(object_ostream&& other) noexcept;
    object_ostream& operator=(object_ostream&&) = delete;
    ~object_ostream();

    // A member whose value the callback writes into the slot it is given;
    // throws "No value written for object" when it writes none, and
    // "nullptr key not allowed" for a null key.
    template <class F>
        requires std::invocable<F, value_ostream&>
    void add(const char* key, F&& writeValue) {
        value_ostream slot = beginMember(key);
        std::forward<F>(writeValue)(slot);
        checkWritten(slot);
    }
    template <class F>
        requires std::invocable<F, value_ostream&>
    void add(std::string_view key, F&& writeValue) {
        value_ostream slot = beginMember(key);
        std::forward<F>(writeValue)(slot);
        checkWritten(slot);
    }
    // A member holding an object's value; a missing value writes null.
    void add(std::string_view key, const TPObject* value);
    void add(std::string_view key, const TPObjectRef& value) { add(key, value.get()); }

    void close();
    bool closed() const { return os_ == nullptr; }

private:
    friend class value_ostream;
    explicit object_ostream(sink& out);
    value_ostream beginMember(const char* key);
    value_ostream beginMember(std::string_view key);

    bool first_ = true;
    sink* os_;  // null once closed or moved from
    int uncaught_;
};

// Elements of an open JSON array; the same rules with "[" and "]".
class array_ostream {
public:
    array_ostream(array_ostream&& other) noexcept;
    array_ostream& operator=(array_ostream&&) = delete;
    ~array_ostream();

    template <class F>
        requires std::invocable<F, value_ostream&>
    void add(F&& writeValue) {
        value_ostream slot = beginElement();
        std::forward<F>(writeValue)(slot);
        checkWritten(slot);
    }
    void add(const TPObject* value);
    void add(const TPObjectRef& value) { add(value.get()); }

    void close();
    bool closed() const { return os_ == nullptr; }

private:
    friend class value_ostream;
    explicit array_ostream(sink& out);
    value_ostream beginElement();

    bool first_ = true;
    sink* os_;
    int uncaught_;
};

}  // namespace tp_json

// The receiver as one JSON value (null receiver: null):
//   null object            null
//   boolean, number        the value as a double (booleans 1 and 0)
//   string                 the escaped, quoted text
//   array, set             the elements in enumeration order
//   dictionary             one member per entry, in enumeration order
//   error                  {"code","domain","userInfo"} (+ "class","description" for subclasses)
//   anything else          {"class","description"}
void tp_json_serializeValue(const TPObject* receiver, tp_json::value_ostream& slot);
inline void tp_json_serializeValue(const TPObjectRef& receiver, tp_json::value_ostream& slot) {
    tp_json_serializeValue(receiver.get(), slot);
}

// The text that stands for the receiver as a dictionary key: a string is its
// own key, a number its string form, the null object "null", anything else
// "<ClassName: 0x...>".
std::string tp_json_serializeKey(const TPObject& receiver);

// Convenience: the whole value as JSON text.
void TPJsonWrite(std::ostream& os, const TPObjectRef& value);
std::string TPJsonString(const TPObjectRef& value);
