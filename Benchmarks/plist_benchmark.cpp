// Binary property-list serialize + parse, ours against the reference C
// library (when it is installed), on two payloads: one location message, and
// a 1000-record batch of small dictionaries. Values are built outside the
// timed loops; each iteration writes the bytes and reads them back.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "System/PropertyList/TPPropertyList.h"

#ifdef TP_HAVE_LIBPLIST
#include <plist/plist.h>
#endif

namespace {

std::vector<uint8_t> recordBytes() {
    std::vector<uint8_t> bytes(140);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

// ---- Ours ---------------------------------------------------------------------

TPDictionaryRef ourMessage() {
    auto dict = TPDictionary::create();
    dict->set("valid", TPBoolean::create(true));
    dict->set("simulated", TPBoolean::create(false));
    dict->set("clientID", TPNumber::createInt32(48213));
    dict->set("timestamp", TPNumber::createInt64(735984123456789));
    dict->set("latitude", TPNumber::createDouble(52.520008));
    dict->set("longitude", TPNumber::createDouble(13.404954));
    dict->set("bundle", TPStr("org.example.navigation"));
    dict->set("record", TPData::create(recordBytes()));
    return dict;
}

TPDictionaryRef ourBatch() {
    auto array = TPArray::create();
    array->reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        auto item = TPDictionary::create();
        item->set("latitude", TPNumber::createDouble(52.52 + i * 1e-5));
        item->set("longitude", TPNumber::createDouble(13.40 - i * 1e-5));
        item->set("accuracy", TPNumber::createDouble(5.0 + (i % 7)));
        item->set("timestamp", TPNumber::createInt64(735984000 + i));
        item->set("valid", TPBoolean::create(i % 3 != 0));
        array->append(item);
    }
    auto dict = TPDictionary::create();
    dict->set("count", TPNumber::createInt32(1000));
    dict->set("locations", array);
    return dict;
}

void runOurs(benchmark::State& state, const TPObjectRef& value) {
    std::vector<uint8_t> bytes;
    std::string error;
    for (auto _ : state) {
        if (!TPPropertyListCreateData(value, TPPropertyListFormat::Binary, bytes, &error)) state.SkipWithError("write");
        TPObjectRef back = TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error);
        if (!back) state.SkipWithError("read");
        benchmark::DoNotOptimize(back);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void runOursWrite(benchmark::State& state, const TPObjectRef& value) {
    std::vector<uint8_t> bytes;
    std::string error;
    for (auto _ : state) {
        if (!TPPropertyListCreateData(value, TPPropertyListFormat::Binary, bytes, &error)) state.SkipWithError("write");
        benchmark::DoNotOptimize(bytes.data());
    }
}

void runOursRead(benchmark::State& state, const TPObjectRef& value) {
    std::vector<uint8_t> bytes;
    std::string error;
    TPPropertyListCreateData(value, TPPropertyListFormat::Binary, bytes, &error);
    for (auto _ : state) {
        TPObjectRef back = TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error);
        benchmark::DoNotOptimize(back);
    }
}

void BM_Ours_Message(benchmark::State& state) { runOurs(state, ourMessage()); }
void BM_Ours_Batch(benchmark::State& state) { runOurs(state, ourBatch()); }
void BM_Ours_Batch_Write(benchmark::State& state) { runOursWrite(state, ourBatch()); }
void BM_Ours_Batch_Read(benchmark::State& state) { runOursRead(state, ourBatch()); }
BENCHMARK(BM_Ours_Message);
BENCHMARK(BM_Ours_Batch);
BENCHMARK(BM_Ours_Batch_Write);
BENCHMARK(BM_Ours_Batch_Read);

// ---- Reference ----------------------------------------------------------------

#ifdef TP_HAVE_LIBPLIST

plist_t theirMessage() {
    auto bytes = recordBytes();
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "valid", plist_new_bool(1));
    plist_dict_set_item(dict, "simulated", plist_new_bool(0));
    plist_dict_set_item(dict, "clientID", plist_new_uint(48213));
    plist_dict_set_item(dict, "timestamp", plist_new_uint(735984123456789));
    plist_dict_set_item(dict, "latitude", plist_new_real(52.520008));
    plist_dict_set_item(dict, "longitude", plist_new_real(13.404954));
    plist_dict_set_item(dict, "bundle", plist_new_string("org.example.navigation"));
    plist_dict_set_item(dict, "record", plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return dict;
}

plist_t theirBatch() {
    plist_t array = plist_new_array();
    for (int i = 0; i < 1000; ++i) {
        plist_t item = plist_new_dict();
        plist_dict_set_item(item, "latitude", plist_new_real(52.52 + i * 1e-5));
        plist_dict_set_item(item, "longitude", plist_new_real(13.40 - i * 1e-5));
        plist_dict_set_item(item, "accuracy", plist_new_real(5.0 + (i % 7)));
        plist_dict_set_item(item, "timestamp", plist_new_uint(735984000 + i));
        plist_dict_set_item(item, "valid", plist_new_bool(i % 3 != 0));
        plist_array_append_item(array, item);
    }
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "count", plist_new_uint(1000));
    plist_dict_set_item(dict, "locations", array);
    return dict;
}

void runTheirs(benchmark::State& state, plist_t value) {
    uint32_t length = 0;
    for (auto _ : state) {
        char* bytes = nullptr;
        plist_to_bin(value, &bytes, &length);
        plist_t back = nullptr;
        plist_from_bin(bytes, length, &back);
        if (!back) state.SkipWithError("read");
        benchmark::DoNotOptimize(back);
        plist_free(back);
        plist_to_bin_free(bytes);
    }
    state.counters["bytes"] = static_cast<double>(length);
    plist_free(value);
}

void runTheirsWrite(benchmark::State& state, plist_t value) {
    for (auto _ : state) {
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(value, &bytes, &length);
        benchmark::DoNotOptimize(bytes);
        plist_to_bin_free(bytes);
    }
    plist_free(value);
}

void runTheirsRead(benchmark::State& state, plist_t value) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(value, &bytes, &length);
    for (auto _ : state) {
        plist_t back = nullptr;
        plist_from_bin(bytes, length, &back);
        benchmark::DoNotOptimize(back);
        plist_free(back);
    }
    plist_to_bin_free(bytes);
    plist_free(value);
}

void BM_Reference_Message(benchmark::State& state) { runTheirs(state, theirMessage()); }
void BM_Reference_Batch(benchmark::State& state) { runTheirs(state, theirBatch()); }
void BM_Reference_Batch_Write(benchmark::State& state) { runTheirsWrite(state, theirBatch()); }
void BM_Reference_Batch_Read(benchmark::State& state) { runTheirsRead(state, theirBatch()); }
BENCHMARK(BM_Reference_Message);
BENCHMARK(BM_Reference_Batch);
BENCHMARK(BM_Reference_Batch_Write);
BENCHMARK(BM_Reference_Batch_Read);

#endif

}  // namespace
