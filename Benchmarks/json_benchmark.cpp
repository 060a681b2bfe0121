// The JSON writer against two widely used writers on the same nested
// document of about 50 members (strings needing escapes, integers, reals,
// booleans, nulls, nested arrays and objects). Each document is built once,
// outside the timed loop; the loop only serializes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Shared/Logging/TPJsonLogging.h"
#include "System/Value/TPError.h"
#include "System/Value/TPValue.h"

#if __has_include(<rapidjson/writer.h>)
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
// Defined only when the header is present, so both this library's includes and its benchmark drop
// out of a build without it, and the rest still compiles.
#define TP_HAVE_RAPIDJSON 1
#endif
#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define TP_HAVE_NLOHMANN 1
#endif

namespace {

// One description of the document, replayed into each library's own model.
struct Builder {
    virtual ~Builder() = default;
    // Calls must nest: each begin is closed by its matching end. Inside an object every value or
    // container is preceded by one key() call, inside an array by none. The builders below rely on
    // this order and do not check it.
    virtual void beginObject() = 0;
    virtual void endObject() = 0;
    virtual void beginArray() = 0;
    virtual void endArray() = 0;
    virtual void key(const char* k) = 0;
    virtual void string(const char* s) = 0;
    virtual void integer(int64_t v) = 0;
    virtual void real(double v) = 0;
    virtual void boolean(bool v) = 0;
    virtual void null() = 0;
};

// Our writer prints reals with six significant digits (its stream's default
// precision); the anchors print the shortest text that reads back exactly.
// Reals are therefore given already rounded to six significant digits, so
// every writer prints the same digits and none pays for digits the others
// leave out.
double sixDigits(double v) {
    // Six significant digits with sign, point and exponent take at most 13 characters, as in
    // -1.22507e-308, so 32 bytes cannot truncate the text.
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return std::strtod(text, nullptr);
}

// Drives a builder through one fixed sequence of calls. The root is an object, and that matters:
// the RapidJSON builder can only start with beginObject().
void describeDocument(Builder& b) {
    b.beginObject();
    b.key("name");
    b.string("terrapos benchmark \"document\"\twith escapes\n");
    b.key("version");
    b.integer(3);
    b.key("enabled");
    b.boolean(true);
    b.key("comment");
    b.null();
    b.key("path");
    b.string("/var/log/terrapos/\\daemon.log");
    b.key("locations");
    b.beginArray();
    for (int i = 0; i < 6; ++i) {
        b.beginObject();
        b.key("latitude");
        b.real(sixDigits(37.3317 + i * 0.001));
        b.key("longitude");
        // Rounding bites here: -122.0307 has seven significant digits and becomes -122.031,
        // whereas the latitude 37.3317 has six and stays as it is.
        b.real(sixDigits(-122.0307 - i * 0.001));
        b.key("altitude");
        b.real(sixDigits(12.5 + i));
        b.key("horizontalAccuracy");
        b.integer(5 + i);
        b.key("timestamp");
        // The six timestamps come out equal: 730000000 to 730000005 differ only in the ninth
        // digit, so each one rounds to 7.3e+08.
        b.real(sixDigits(7.3e8 + i));
        b.key("type");
        b.string("gps");
        b.endObject();
    }
    b.endArray();
    b.key("settings");
    b.beginObject();
    b.key("distanceFilter");
    b.integer(-1);
    b.key("desiredAccuracy");
    b.real(100.0);
    b.key("activity");
    b.string("automotive navigation");
    b.key("paused");
    b.boolean(false);
    b.key("bundle");
    b.string("com.example.app");
    b.endObject();
    b.key("tags");
    b.beginArray();
    // The last tag ends in a two-byte UTF-8 character, so the writers also meet text outside
    // ASCII.
    for (const char* tag : {"alpha", "beta", "gamma", "delta", "caf\xc3\xa9"}) b.string(tag);
    b.endArray();
    b.endObject();
}

// Replays the description into the project's own value classes. The returned reference keeps the
// tree alive after the local builder is gone.
TPObjectRef buildValueModel() {
    struct TPBuilder final : Builder {
        // Containers still open, innermost last; a new value goes into the back one.
        std::vector<TPObjectRef> stack;
        // Keys waiting for their value. add() takes a key off before its container is opened, so
        // at most one waits at a time.
        std::vector<std::string> keys;
        TPObjectRef root;
        void add(TPObjectRef v) {
            // With nothing open, the value is the document itself.
            if (stack.empty()) {
                root = v;
                return;
            }
            if (auto* d = dynamic_cast<TPDictionary*>(stack.back().get())) {
                d->set(keys.back(), v);
                keys.pop_back();
            } else {
                // Only dictionaries and arrays are ever pushed, so whatever is not a dictionary
                // must be an array and the unchecked cast holds.
                static_cast<TPArray*>(stack.back().get())->append(v);
            }
        }
        void beginObject() override {
            auto d = TPDictionary::create();
            // Attach first, push second: in the other order add() would find the new dictionary on
            // top of the stack and put it into itself.
            add(d);
            stack.push_back(d);
        }
        void endObject() override { stack.pop_back(); }
        void beginArray() override {
            auto a = TPArray::create();
            add(a);
            stack.push_back(a);
        }
        void endArray() override { stack.pop_back(); }
        void key(const char* k) override { keys.emplace_back(k); }
        void string(const char* s) override { add(TPStr(s)); }
        void integer(int64_t v) override { add(TPNumber::createInt64(v)); }
        void real(double v) override { add(TPNumber::createDouble(v)); }
        void boolean(bool v) override { add(TPBoolean::create(v)); }
        void null() override { add(TPNull::null()); }
    } b;
    describeDocument(b);
    return b.root;
}

void BM_Terrapos_ToString(benchmark::State& state) {
    TPObjectRef doc = buildValueModel();
    std::string out;
    for (auto _ : state) {
        out.clear();
        {
            // Sink and stream are built anew for each document, so their set-up is part of the
            // measured time, and both are destroyed before the text is looked at.
            tp_json::sink sink(out);
            tp_json::value_ostream slot(sink);
            tp_json_serializeValue(doc, slot);
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Every iteration writes the same document, so the length of the last output stands for all of
    // them.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Terrapos_ToString);

void BM_Terrapos_ToOstream(benchmark::State& state) {
    TPObjectRef doc = buildValueModel();
    std::ostringstream os;
    size_t size = 0;
    for (auto _ : state) {
        // Empties the buffer and puts the write position back to the start. Without it the texts
        // would pile up and tellp() below would give their running total instead of the size of
        // one document.
        os.str(std::string());
        TPJsonWrite(os, doc);
        size = static_cast<size_t>(os.tellp());
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Terrapos_ToOstream);

#ifdef TP_HAVE_RAPIDJSON
void BM_RapidJSON_Writer(benchmark::State& state) {
    struct RJBuilder final : Builder {
        // Owns the allocator that holds every copied string and member, so it has to outlive the
        // values built from it.
        rapidjson::Document doc;
        // Raw pointers into the tree. Adding to a container may move its elements, but a parent
        // receives nothing new while its child is open, so the stored addresses stay good until
        // they are popped.
        std::vector<rapidjson::Value*> stack;
        std::vector<std::string> keys;
        void add(rapidjson::Value&& v) {
            auto& alloc = doc.GetAllocator();
            rapidjson::Value* top = stack.back();
            if (top->IsObject()) {
                // Copies the key text into the document's allocator, because the string it comes
                // from is destroyed by the next line.
                rapidjson::Value k(keys.back().c_str(), alloc);
                keys.pop_back();
                top->AddMember(k, v, alloc);
            } else {
                top->PushBack(v, alloc);
            }
        }
        // AddMember and PushBack move the value into the container and leave the argument null, so
        // the address to push is that of the stored element, which is the last one.
        rapidjson::Value* last() {
            rapidjson::Value* top = stack.back();
            return top->IsObject() ? &(top->MemberEnd() - 1)->value : &(*top)[top->Size() - 1];
        }
        void beginObject() override {
            // The root is the Document itself rather than a value added to a parent.
            if (stack.empty()) {
                doc.SetObject();
                stack.push_back(&doc);
                return;
            }
            add(rapidjson::Value(rapidjson::kObjectType));
            stack.push_back(last());
        }
        void endObject() override { stack.pop_back(); }
        void beginArray() override {
            add(rapidjson::Value(rapidjson::kArrayType));
            stack.push_back(last());
        }
        void endArray() override { stack.pop_back(); }
        void key(const char* k) override { keys.emplace_back(k); }
        void string(const char* s) override { add(rapidjson::Value(s, doc.GetAllocator())); }
        void integer(int64_t v) override { add(rapidjson::Value(static_cast<int64_t>(v))); }
        void real(double v) override { add(rapidjson::Value(v)); }
        void boolean(bool v) override { add(rapidjson::Value(v)); }
        void null() override { add(rapidjson::Value()); }
    } b;
    describeDocument(b);
    rapidjson::StringBuffer buffer;
    for (auto _ : state) {
        buffer.Clear();
        // A Writer accepts one complete root value, so each pass needs a new one; the buffer is
        // reused.
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        b.doc.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.GetSize()));
}
BENCHMARK(BM_RapidJSON_Writer);
#endif

#ifdef TP_HAVE_NLOHMANN
void BM_Nlohmann_Dump(benchmark::State& state) {
    struct NBuilder final : Builder {
        // The ordered variant keeps members in insertion order, where the plain json type would
        // sort them by key, so the output follows the order of the description.
        nlohmann::ordered_json root;
        std::vector<nlohmann::ordered_json*> stack;
        std::vector<std::string> keys;
        // Stores the value and returns its final address, which the begin methods push as the open
        // container. The address stays valid because the parent gains no element until that child
        // is closed.
        nlohmann::ordered_json* add(nlohmann::ordered_json v) {
            if (stack.empty()) {
                root = std::move(v);
                return &root;
            }
            nlohmann::ordered_json* top = stack.back();
            if (top->is_object()) {
                // Indexing with a new key appends a null member, which is then overwritten. The
                // key is popped only after this use.
                auto& slot = (*top)[keys.back()];
                keys.pop_back();
                slot = std::move(v);
                return &slot;
            }
            top->push_back(std::move(v));
            return &top->back();
        }
        void beginObject() override { stack.push_back(add(nlohmann::ordered_json::object())); }
        void endObject() override { stack.pop_back(); }
        void beginArray() override { stack.push_back(add(nlohmann::ordered_json::array())); }
        void endArray() override { stack.pop_back(); }
        void key(const char* k) override { keys.emplace_back(k); }
        void string(const char* s) override { add(s); }
        void integer(int64_t v) override { add(v); }
        void real(double v) override { add(v); }
        void boolean(bool v) override { add(v); }
        void null() override { add(nullptr); }
    } b;
    describeDocument(b);
    size_t size = 0;
    for (auto _ : state) {
        // dump() returns a new string each time, so its allocation is included in the measured
        // time.
        std::string out = b.root.dump();
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Nlohmann_Dump);
#endif

}  // namespace
