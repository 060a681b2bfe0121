// TPNameValuePair: a typed key-value store over one mutable property-list
// dictionary. It carries every message payload between the library and the
// daemon and is the base of the preferences, settings and persistent stores.
//
// Two layers: the public typed operations (get/set/insert/clear/count,
// printing, serialization, files) are written only in terms of the virtual
// primitives whose names end in `Internal` plus the hook `changed()`. A
// subclass that keeps its values elsewhere overrides only those primitives.
//
// Keys are strings; a key is given either as a UTF-8 C string (converted on
// every call) or as a string value. A key holds one value or an array of
// values (multi-valued keys). Getters take an element index: -1 (the
// default) or 0 select the value itself or the first array element; n >= 1
// selects element n of an array and is refused for a single value.
//
// Failures are reported by the result and a log message; nothing throws.
// After a false result a getter's output holds nothing callers may rely on.
//
// Thread rule: not thread-safe. A store is used by one thread at a time.
//
// On this platform int64_t and long are the same type, so the 64-bit getter,
// setter and inserter serve both; `long long` overloads exist so that such
// arguments are not ambiguous.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "System/Value/TPValue.h"

class TPNameValuePair {
public:
    using Data = std::vector<uint8_t>;

    // ---- Construction (never calls changed()) ----
    TPNameValuePair();
    // A mutable (shallow) copy of `dictionary`; a null dictionary gives an empty store.
    explicit TPNameValuePair(const TPDictionaryRef& dictionary);
    TPNameValuePair(const TPNameValuePair& other);
    TPNameValuePair& operator=(const TPNameValuePair& other);
    virtual ~TPNameValuePair();

    // ---- Clearing ----
    virtual void clear();
    // index < 0 removes the key; otherwise removes the single value (index 0)
    // or the array element at `index`.
    virtual void clear(const char* key, int index);
    virtual void clear(const TPStringRef& key, int index);

    // Every key as UTF-8, in enumeration order. Always true.
    virtual bool getKeys(std::vector<std::string>& out) const;

    virtual bool contains(const char* key) const;
    virtual bool contains(const TPStringRef& key) const;

    // ---- Typed getters ----
    // Any property-list value, as a reference shared with the store.
    virtual bool get(const char* key, TPObjectRef& out, int index = -1) const;
    virtual bool get(const char* key, bool& out, int index = -1) const;
    virtual bool get(const char* key, uint16_t& out, int index = -1) const;
    virtual bool get(const char* key, short& out, int index = -1) const;
    virtual bool get(const char* key, uint32_t& out, int index = -1) const;
    virtual bool get(const char* key, long& out, int index = -1) const;  // int64_t
    virtual bool get(const char* key, int& out, int index = -1) const;
    virtual bool get(const char* key, long long& out, int index = -1) const;
    virtual bool get(const char* key, float& out) const;  // whole value as double, narrowed
    virtual bool get(const char* key, double& out, int index = -1) const;
    // String text, or the Base64 text of data.
    virtual bool get(const char* key, std::string& out, int index = -1) const;
    virtual bool get(const char* key, TPStringRef& out, int index = -1) const;
    // Data: the store's own bytes (valid while the store holds the value).
    virtual bool get(const char* key, const uint8_t*& bytes, unsigned int& length, int index = -1) const;
    // A dictionary value; `out`'s contents are replaced through setDictionary.
    virtual bool get(const char* key, TPNameValuePair& out, int index = -1) const;

    virtual bool get(const TPStringRef& key, TPObjectRef& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, bool& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, uint16_t& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, short& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, uint32_t& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, long& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, int& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, long long& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, float& out) const;
    virtual bool get(const TPStringRef& key, double& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, std::string& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, TPStringRef& out, int index = -1) const;
    virtual bool get(const TPStringRef& key, const uint8_t*& bytes, unsigned int& length, int index = -1) const;
    virtual bool get(const TPStringRef& key, TPNameValuePair& out, int index = -1) const;

    // ---- Typed setters (replace) ----
    virtual bool set(const char* key, const TPObjectRef& value);
    virtual bool set(const char* key, bool value);
    virtual bool set(const char* key, uint16_t value);   // 32-bit integer
    virtual bool set(const char* key, short value);      // 16-bit integer
    virtual bool set(const char* key, uint32_t value);   // 64-bit integer
    virtual bool set(const char* key, long value);       // 64-bit integer (int64_t)
    virtual bool set(const char* key, int value);        // 32-bit integer
    virtual bool set(const char* key, long long value);  // 64-bit integer
    virtual bool set(const char* key, double value);
    virtual bool set(const char* key, const char* value);  // UTF-8 text
    virtual bool set(const char* key, const std::string& value);
    virtual bool set(const char* key, const TPStringRef& value);
    // A snapshot of `value`'s dictionary: later changes to `value` are not seen.
    virtual bool set(const char* key, const TPNameValuePair& value);

    virtual bool set(const TPStringRef& key, const TPObjectRef& value);
    virtual bool set(const TPStringRef& key, bool value);
    virtual bool set(const TPStringRef& key, uint16_t value);
    virtual bool set(const TPStringRef& key, short value);
    virtual bool set(const TPStringRef& key, uint32_t value);
    virtual bool set(const TPStringRef& key, long value);
    virtual bool set(const TPStringRef& key, int value);
    virtual bool set(const TPStringRef& key, long long value);
    virtual bool set(const TPStringRef& key, double value);
    virtual bool set(const TPStringRef& key, const char* value);
    virtual bool set(const TPStringRef& key, const std::string& value);
    virtual bool set(const TPStringRef& key, const TPStringRef& value);
    virtual bool set(const TPStringRef& key, const TPNameValuePair& value);

    // ---- Typed inserters (append; a key with a value becomes an array) ----
    virtual bool insert(const char* key, const TPObjectRef& value);
    virtual bool insert(const char* key, bool value);
    virtual bool insert(const char* key, uint16_t value);
    virtual bool insert(const char* key, short value);
    virtual bool insert(const char* key, uint32_t value);
    virtual bool insert(const char* key, long value);
    virtual bool insert(const char* key, int value);
    virtual bool insert(const char* key, long long value);
    virtual bool insert(const char* key, double value);
    virtual bool insert(const char* key, const char* value);
    virtual bool insert(const char* key, const std::string& value);
    virtual bool insert(const char* key, const TPStringRef& value);
    virtual bool insert(const char* key, const TPNameValuePair& value);

    virtual bool insert(const TPStringRef& key, const TPObjectRef& value);
    virtual bool insert(const TPStringRef& key, bool value);
    virtual bool insert(const TPStringRef& key, uint16_t value);
    virtual bool insert(const TPStringRef& key, short value);
    virtual bool insert(const TPStringRef& key, uint32_t value);
    virtual bool insert(const TPStringRef& key, long value);
    virtual bool insert(const TPStringRef& key, int value);
    virtual bool insert(const TPStringRef& key, long long value);
    virtual bool insert(const TPStringRef& key, double value);
    virtual bool insert(const TPStringRef& key, const char* value);
    virtual bool insert(const TPStringRef& key, const std::string& value);
    virtual bool insert(const TPStringRef& key, const TPStringRef& value);
    virtual bool insert(const TPStringRef& key, const TPNameValuePair& value);

    // ---- Sizes ----
    virtual long size() const;
    // -1 when absent, the element count of an array, else 1.
    virtual long count(const char* key) const;
    virtual long count(const TPStringRef& key) const;
    virtual bool empty() const;
    virtual bool empty(const char* key) const;
    virtual bool empty(const TPStringRef& key) const;

    // ---- Serialization ----
    // XML property list (version 1.0).
    virtual bool serialize(Data& out) const;
    // Binary property list, through an in-memory write stream.
    virtual bool serializeBinary(Data& out) const;
    // Replaces the contents from property-list data in either format. The
    // top-level value must be a dictionary; otherwise the old contents stay.
    virtual bool deserialize(const Data& data);

    // ---- Rendering ----
    virtual void print() const;
    virtual void print(std::string& out) const;

    virtual void merge(const TPNameValuePair& other, bool overwrite);

    // ---- Files ----
    virtual bool loadFromFile(const char* path);
    virtual bool saveToFile(const char* path) const;        // XML
    virtual bool saveToBinaryFile(const char* path) const;  // binary

    // ---- Hook and primitives ----
    // Called after every modification; does nothing here.
    virtual void changed();
    virtual long sizeInternal() const;
    virtual long countInternal(const TPStringRef& key) const;
    virtual void clearAllInternal();
    virtual void clearInternal(const TPStringRef& key, int index);
    virtual void removeInternal(const TPStringRef& key);
    virtual void setInternal(const TPStringRef& key, const TPObjectRef& value);
    virtual bool copyInternal(const TPStringRef& key, TPObjectRef& out, int index) const;
    // Plain lookup; false when absent.
    virtual bool copyValueInternal(const TPStringRef& key, TPObjectRef& out) const;
    virtual bool containsInternal(const TPStringRef& key) const;
    virtual void insertInternal(const TPStringRef& key, const TPObjectRef& value);

    // ---- Non-virtual members ----
    const TPDictionaryRef& getDictionary() const { return dictionary_; }
    // Null clears the store; otherwise the store takes a mutable copy.
    void setDictionary(const TPDictionaryRef& dictionary);
    // Atomically replaces the file at `path` (absolute, or relative to the
    // working directory) with `data`.
    bool writeDataToFile(const char* path, const Data& data) const;
    void printCSV(const char* name) const;

    // Base64 (standard alphabet, '=' padding, 72-character lines joined by
    // CRLF, no final line break).
    static bool encodeBase64(const void* bytes, unsigned long length, std::string& out);
    // Logs one entry (and nested entries) on category Direct, tab-prefixed.
    // `context` is unused. A key that is not a string logs nothing.
    static void printKeyValue(const TPObjectRef& key, const TPObjectRef& value, void* context);
    static void printKeyValue(const std::string& key, const TPObjectRef& value, void* context);

    // Conversions from a property-list value. False (with a message where
    // the conversion is inexact or of the wrong kind) when not representable.
    static bool fromPlType(const TPObjectRef& value, bool& out);
    static bool fromPlType(const TPObjectRef& value, short& out);
    static bool fromPlType(const TPObjectRef& value, long& out);  // int64_t
    static bool fromPlType(const TPObjectRef& value, long long& out);
    static bool fromPlType(const TPObjectRef& value, int& out);
    static bool fromPlType(const TPObjectRef& value, double& out);
    static bool fromPlType(const TPObjectRef& value, TPNameValuePair& out);
    static bool fromPlType(const TPObjectRef& value, std::string& out);
    static bool fromPlType(const TPObjectRef& value, const uint8_t*& bytes, unsigned int& length);

private:
    template <class T>
    bool getConverted(const TPStringRef& key, T& out, int index) const;
    bool setValue(const TPStringRef& key, const TPObjectRef& value);
    bool insertValue(const TPStringRef& key, const TPObjectRef& value);

    TPDictionaryRef dictionary_;
};

// Logs one CSV line per entry of `value` (recursing into dictionaries and
// arrays) on category Generic at debug level; serves printCSV.
void _printCSV_logKeyValue(const TPObjectRef& key, const TPObjectRef& value, const char* name);
