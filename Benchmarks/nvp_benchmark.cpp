// Typed set and get on the name-value store with the kinds a message payload
// carries (int, double, string, data) over eight keys, with C-string keys
// (converted on every call, as callers use them) and with prepared string keys.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Shared/Foundation/TPNameValuePair.h"

namespace {

// Times writing and reading a small name-value store whose eight slots are fixed by position in
// the key array. One helper fills a store with one value per index, and the read benchmarks fetch
// each index into a variable of the matching type, so key order, values set and reads have to
// change together. The write benchmark builds a new store in each pass, while the others fill one
// store before the loop and time only what they do with it. Where an item count is set it is eight
// per pass, so the rate is keys per second, not stores.
const char* const kKeys[8] = {"kTPConnectionMessageSubscribeKey", "kTPConnectionMessageDesiredAccuracyKey",
                              "kTPConnectionMessageDistanceFilterKey", "kTPConnectionMessageBundleIdentifierKey",
                              "Locations", "LocationCount", "kTPConnectionMessageStatusKey",
                              "kTPConnectionMessageActivityTypeKey"};

const std::vector<uint8_t> kRecord(140, 0x42);

// Index 3 goes in as a C string and index 7 as a std::string, and both are read back into
// std::string. The data value is passed as an object reference here but read back as a pointer and
// a length.
void setAll(TPNameValuePair& s, const char* const* k, const TPDataRef& data) {
    s.set(k[0], 1);
    s.set(k[1], 100.0);
    s.set(k[2], -1.0);
    s.set(k[3], "com.example.app");
    s.set(k[4], TPObjectRef(data));
    s.set(k[5], 1);
    s.set(k[6], 3);
    s.set(k[7], std::string("fitness"));
}

void BM_SetEightKeys(benchmark::State& state) {
    TPDataRef data = TPData::create(kRecord.data(), kRecord.size());
    for (auto _ : state) {
        // Building and destroying the store is part of the timed pass; the data object is made
        // once, outside it.
        TPNameValuePair store;
        setAll(store, kKeys, data);
        benchmark::DoNotOptimize(store.getDictionary().get());
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_SetEightKeys);

void BM_GetEightKeys(benchmark::State& state) {
    TPNameValuePair store;
    setAll(store, kKeys, TPData::create(kRecord.data(), kRecord.size()));
    for (auto _ : state) {
        int i = 0, count = 0, status = 0;
        double accuracy = 0, filter = 0;
        std::string bundle, activity;
        const uint8_t* bytes = nullptr;
        unsigned int length = 0;
        store.get(kKeys[0], i);
        store.get(kKeys[1], accuracy);
        store.get(kKeys[2], filter);
        store.get(kKeys[3], bundle);
        store.get(kKeys[4], bytes, length);
        store.get(kKeys[5], count);
        store.get(kKeys[6], status);
        store.get(kKeys[7], activity);
        benchmark::DoNotOptimize(i + count + status + accuracy + filter + length);
        benchmark::DoNotOptimize(bundle.size() + activity.size());
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_GetEightKeys);

void BM_GetEightKeysPreparedKeys(benchmark::State& state) {
    TPNameValuePair store;
    setAll(store, kKeys, TPData::create(kRecord.data(), kRecord.size()));
    std::vector<TPStringRef> keys;
    // The string keys are made once, before the loop, so the gap to BM_GetEightKeys is the cost of
    // converting C-string keys on each call.
    for (const char* k : kKeys) keys.push_back(TPStr(k));
    for (auto _ : state) {
        int i = 0, count = 0, status = 0;
        double accuracy = 0, filter = 0;
        std::string bundle, activity;
        const uint8_t* bytes = nullptr;
        unsigned int length = 0;
        store.get(keys[0], i);
        store.get(keys[1], accuracy);
        store.get(keys[2], filter);
        store.get(keys[3], bundle);
        store.get(keys[4], bytes, length);
        store.get(keys[5], count);
        store.get(keys[6], status);
        store.get(keys[7], activity);
        benchmark::DoNotOptimize(i + count + status + accuracy + filter + length);
        benchmark::DoNotOptimize(bundle.size() + activity.size());
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_GetEightKeysPreparedKeys);

void BM_SerializeBinaryEightKeys(benchmark::State& state) {
    TPNameValuePair store;
    setAll(store, kKeys, TPData::create(kRecord.data(), kRecord.size()));
    for (auto _ : state) {
        // A fresh output buffer in each pass keeps its allocation in the measured time.
        TPNameValuePair::Data out;
        store.serializeBinary(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SerializeBinaryEightKeys);

}  // namespace
