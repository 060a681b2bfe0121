// Binary property-list serialize + parse, ours against the reference C
// library (when it is installed), on two payloads: one location message, and
// the payload the daemon sends for a batch of 1000 fixes (1000 packed
// 140-byte records, their count and the event kind, as the client encodes
// it). Values are built outside the timed loops; each iteration writes the
// bytes and reads them back. The writer keeps per-thread scratch, so the
// message is also measured on a thread that has just coded the batch
// ("AfterBatch"): the figure must not depend on the order benchmarks run in.
//
// The *SideBySide benchmarks alternate bursts of ours and of the reference in
// one loop and report each side's median CPU time per call and their ratio,
// so that both sides see the same machine load.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Client/TPClientRecords.h"
#include "Protocol/TPClientTypes.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "System/Archive/TPKeyedArchive.h"
#include "System/PropertyList/TPPropertyList.h"

#ifdef TP_HAVE_LIBPLIST
#include <plist/plist.h>
#endif

namespace {

// Measures a property-list coder by building the same content twice, once as our objects and once
// as the reference library's nodes, and passing each to a matching runner. The runners time write
// plus read, write alone or read alone, doing their setup before the loop so that it stays out of
// the figures. The paired benchmarks hand two callables to one timing routine, after a preparation
// step that puts the thread or process into a chosen state. That state outlives a benchmark, so
// the order of registration matters. Reference nodes are owned by hand: a runner that receives one
// frees it.
std::vector<uint8_t> recordBytes() {
    std::vector<uint8_t> bytes(140);
    // The cast keeps the low eight bits, giving a fixed, varied pattern: byte 0 is 7, byte 1 is
    // 38, byte 8 is 255 and byte 9 is 286 - 256 = 30.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
}

// ---- Ours ---------------------------------------------------------------------

TPDictionaryRef ourMessage() {
    // Keys and values here must stay in step with theirMessage, or the two libraries would be
    // timed on different content.
    auto dict = TPDictionary::create();
    dict->set("valid", TPBoolean::create(true));
    dict->set("simulated", TPBoolean::create(false));
    dict->set("clientID", TPNumber::createInt32(48213));
    // This value does not fit in 32 bits, so the message covers a wide integer as well as the
    // narrow clientID.
    dict->set("timestamp", TPNumber::createInt64(735984123456789));
    dict->set("latitude", TPNumber::createDouble(52.520008));
    dict->set("longitude", TPNumber::createDouble(13.404954));
    dict->set("bundle", TPStr("org.example.navigation"));
    dict->set("record", TPData::create(recordBytes()));
    return dict;
}

// 1000 fixes along a track, packed as the daemon sends them.
std::vector<TPClientLocation> batchRecords() {
    // Every record starts as a copy of the invalid location, so fields not assigned below hold
    // that constant's values and not leftover memory.
    std::vector<TPClientLocation> records(1000, kTPClientLocationInvalid);
    for (size_t i = 0; i < records.size(); ++i) {
        TPClientLocation& r = records[i];
        // Each fix moves 0.00001 degrees north and west: record 999 lies at 52.52999, 13.39001.
        // The accuracy below cycles through 5 to 11, and timestamps are one second apart.
        r.coordinate = {52.52 + static_cast<double>(i) * 1e-5, 13.40 - static_cast<double>(i) * 1e-5};
        r.horizontalAccuracy = 5.0 + static_cast<double>(i % 7);
        r.altitude = 34.0;
        r.verticalAccuracy = 3.0;
        r.speed = 1.4;
        r.course = 135.0;
        r.timestamp = 735984000.0 + static_cast<double>(i);
        r.type = 1;
    }
    return records;
}

// The records go in as one data value, so the batch is a dictionary of just three entries: 1000
// records of 140 bytes make a single 140000-byte value. It therefore stresses bulk bytes, where
// ourManyObjects stresses object count.
TPDictionaryRef ourBatch() {
    const std::vector<TPClientLocation> records = batchRecords();
    auto dict = TPDictionary::create();
    dict->set(kTPClientLocationPayloadLocationsKey,
              TPData::create(records.data(), records.size() * sizeof(TPClientLocation)));
    dict->set(kTPClientLocationPayloadCountKey, TPNumber::createInt32(static_cast<int32_t>(records.size())));
    dict->set(kTPClientEventKey, TPStr("kTPConnectionMessageLocation"));
    return dict;
}

// The output vector lives outside the loop and is passed to the writer again in each pass. The
// parsed object is released at the end of each pass, so its teardown is timed, as plist_free is in
// runTheirs.
void runOurs(benchmark::State& state, const TPObjectRef& value) {
    std::vector<uint8_t> bytes;
    std::string error;
    for (auto _ : state) {
        if (!TPPropertyListCreateData(value, TPPropertyListFormat::Binary, bytes, &error)) state.SkipWithError("write");
        TPObjectRef back = TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error);
        if (!back) state.SkipWithError("read");
        benchmark::DoNotOptimize(back);
    }
    // The size of the last encoding; runTheirs reports the same counter, so the two encodings can
    // be compared for size too.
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
    // The list is encoded once before the loop, so only parsing is timed.
    TPPropertyListCreateData(value, TPPropertyListFormat::Binary, bytes, &error);
    for (auto _ : state) {
        TPObjectRef back = TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, &error);
        benchmark::DoNotOptimize(back);
    }
}

// Reading a list received as a data value (as messages arrive): large data
// values share its bytes.
void runOursReadShared(benchmark::State& state, const TPObjectRef& value) {
    std::vector<uint8_t> bytes;
    std::string error;
    TPPropertyListCreateData(value, TPPropertyListFormat::Binary, bytes, &error);
    // The vector is moved into the data object, so from here on the list is reached only through
    // received. Passing that object, not a pointer and length, selects the overload that can share
    // its bytes.
    TPDataRef received = TPData::create(std::move(bytes));
    for (auto _ : state) {
        TPObjectRef back = TPPropertyListCreateWithData(received, nullptr, &error);
        benchmark::DoNotOptimize(back);
    }
}

void BM_Ours_Message(benchmark::State& state) { runOurs(state, ourMessage()); }
// The encoded batch is thrown away; it is written only for its effect on this thread's scratch. It
// must come before runOurs, on the same thread, and it stays untimed because the timer starts with
// the runner's loop.
void BM_Ours_Message_AfterBatch(benchmark::State& state) {
    std::vector<uint8_t> bytes;
    TPPropertyListCreateData(ourBatch(), TPPropertyListFormat::Binary, bytes, nullptr);
    runOurs(state, ourMessage());
}
void BM_Ours_Batch(benchmark::State& state) { runOurs(state, ourBatch()); }
void BM_Ours_Batch_Write(benchmark::State& state) { runOursWrite(state, ourBatch()); }
void BM_Ours_Batch_Read(benchmark::State& state) { runOursRead(state, ourBatch()); }
void BM_Ours_Message_Read(benchmark::State& state) { runOursRead(state, ourMessage()); }
void BM_Ours_Batch_ReadShared(benchmark::State& state) { runOursReadShared(state, ourBatch()); }
void BM_Ours_Message_ReadShared(benchmark::State& state) { runOursReadShared(state, ourMessage()); }
BENCHMARK(BM_Ours_Message);
BENCHMARK(BM_Ours_Message_AfterBatch);
BENCHMARK(BM_Ours_Batch);
BENCHMARK(BM_Ours_Batch_Write);
BENCHMARK(BM_Ours_Batch_Read);
BENCHMARK(BM_Ours_Message_Read);
BENCHMARK(BM_Ours_Batch_ReadShared);
BENCHMARK(BM_Ours_Message_ReadShared);

// ---- Reference ----------------------------------------------------------------

#ifdef TP_HAVE_LIBPLIST

plist_t theirMessage() {
    // The dictionary takes ownership of each node set into it, so the caller frees only the
    // dictionary. plist_new_data copies its input, which lets the local byte vector go at return.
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

// Built from the same batchRecords as ourBatch, with the same three keys, so the packed bytes are
// identical on both sides.
plist_t theirBatch() {
    const std::vector<TPClientLocation> records = batchRecords();
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, kTPClientLocationPayloadLocationsKey,
                        plist_new_data(reinterpret_cast<const char*>(records.data()),
                                       records.size() * sizeof(TPClientLocation)));
    plist_dict_set_item(dict, kTPClientLocationPayloadCountKey, plist_new_uint(records.size()));
    plist_dict_set_item(dict, kTPClientEventKey, plist_new_string("kTPConnectionMessageLocation"));
    return dict;
}

// Takes ownership of value and frees it after the loop, so callers pass a freshly built node and
// must not use it again.
void runTheirs(benchmark::State& state, plist_t value) {
    uint32_t length = 0;
    for (auto _ : state) {
        char* bytes = nullptr;
        // The library allocates a new buffer on each write, so both the buffer and the parsed tree
        // have to be freed inside the loop, and that work is timed.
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
    // Encoded once, outside the timing; the buffer is read in every pass and so is freed only
    // after the loop.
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
// Mirrors BM_Ours_Message_AfterBatch: the batch is written and dropped before the message is
// timed, so both libraries are measured after the same history.
void BM_Reference_Message_AfterBatch(benchmark::State& state) {
    plist_t batch = theirBatch();
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(batch, &bytes, &length);
    plist_to_bin_free(bytes);
    plist_free(batch);
    runTheirs(state, theirMessage());
}
void BM_Reference_Batch(benchmark::State& state) { runTheirs(state, theirBatch()); }
void BM_Reference_Batch_Write(benchmark::State& state) { runTheirsWrite(state, theirBatch()); }
void BM_Reference_Batch_Read(benchmark::State& state) { runTheirsRead(state, theirBatch()); }
void BM_Reference_Message_Read(benchmark::State& state) { runTheirsRead(state, theirMessage()); }
BENCHMARK(BM_Reference_Message);
BENCHMARK(BM_Reference_Message_AfterBatch);
BENCHMARK(BM_Reference_Batch);
BENCHMARK(BM_Reference_Batch_Write);
BENCHMARK(BM_Reference_Batch_Read);
BENCHMARK(BM_Reference_Message_Read);

// ---- Side by side -------------------------------------------------------------

double threadCPUNanoseconds() {
    timespec t;
    // This clock counts only CPU time used by the calling thread, so time spent waiting while
    // other threads run is left out. Work that a callable gave to another thread would be left out
    // too.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Takes the vector by value because sorting reorders it, and the caller's samples must stay as
// they were. With an even count it returns the upper of the two middle values: for four samples,
// the third smallest. An empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration times a burst of `ours` and a burst of `theirs`.
template <class Ours, class Theirs>
void sideBySide(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
    // Timing 16 calls between two clock reads spreads the cost and the granularity of the clock
    // over the burst. The benchmark's own time per iteration therefore covers 32 calls, 16 of each
    // side; the counters hold the figures per call.
    constexpr int kBurst = 16;
    std::vector<double> oursNs, theirsNs, ratios;
    for (auto _ : state) {
        const double t0 = threadCPUNanoseconds();
        for (int i = 0; i < kBurst; ++i) ours();
        // One reading both ends our burst and starts the reference's, so the two bursts are
        // adjacent.
        const double t1 = threadCPUNanoseconds();
        for (int i = 0; i < kBurst; ++i) theirs();
        const double t2 = threadCPUNanoseconds();
        oursNs.push_back((t1 - t0) / kBurst);
        theirsNs.push_back((t2 - t1) / kBurst);
        // Above 1 means ours was faster. With bursts of 32000 ns and 48000 ns the samples are 2000
        // ns, 3000 ns and a ratio of 1.5. The floor of 1 ns prevents division by zero if the clock
        // did not advance.
        ratios.push_back((t2 - t1) / std::max(t1 - t0, 1.0));
    }
    state.counters["ours_ns"] = median(oursNs);
    state.counters["reference_ns"] = median(theirsNs);
    state.counters["reference/ours"] = median(theirsNs) / std::max(median(oursNs), 1.0);
    // The median of the per-iteration ratios, which differs from the ratio of medians above. If
    // ours takes 2000, 2000, 4000 and the reference 3000, 6000, 6000, the medians give 3, but the
    // paired ratios 1.5, 3, 1.5 give 1.5. Slowness that hits both bursts of an iteration largely
    // cancels here.
    state.counters["paired"] = median(ratios);
}

// A list of many small objects, to leave a thread's working storage large.
TPObjectRef ourManyObjects() {
    auto array = TPArray::create();
    for (int i = 0; i < 20000; ++i) {
        auto d = TPDictionary::create();
        d->set("i", TPNumber::createInt32(i));
        // The number makes each string different, so a writer that merges equal strings still has
        // 20000 of them to handle.
        d->set("s", TPStr("item " + std::to_string(i)));
        array->append(d);
    }
    return array;
}

plist_t theirManyObjects() {
    plist_t array = plist_new_array();
    for (int i = 0; i < 20000; ++i) {
        plist_t d = plist_new_dict();
        plist_dict_set_item(d, "i", plist_new_uint(static_cast<uint64_t>(i)));
        plist_dict_set_item(d, "s", plist_new_string(("item " + std::to_string(i)).c_str()));
        // The array takes ownership of each dictionary, so freeing the array frees them all.
        plist_array_append_item(array, d);
    }
    return array;
}

// Codes the batch and a list of many objects on this thread, both ways.
void codeLargePayloads() {
    // Both libraries are run through the same two shapes, few large values and many small ones, so
    // neither enters the timed part with a different history. The results are discarded.
    for (const TPObjectRef& value : {TPObjectRef(ourBatch()), ourManyObjects()}) {
        std::vector<uint8_t> bytes;
        TPPropertyListCreateData(value, TPPropertyListFormat::Binary, bytes, nullptr);
        benchmark::DoNotOptimize(TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr));
    }
    // The loop owns both nodes and frees each one after coding it.
    for (plist_t value : {theirBatch(), theirManyObjects()}) {
        char* bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(value, &bytes, &length);
        plist_t back = nullptr;
        plist_from_bin(bytes, length, &back);
        plist_free(back);
        plist_to_bin_free(bytes);
        plist_free(value);
    }
}

// WriteRead encodes and then parses, Read parses from a pointer and length, and ReadShared parses
// from a data object. For the reference, Read and ReadShared do the same work.
enum class Step { WriteRead, Read, ReadShared };

// Takes ownership of theirValue and frees it at the end; ourValue is released by its own
// reference.
void runSideBySide(benchmark::State& state, const TPObjectRef& ourValue, plist_t theirValue, Step step) {
    std::vector<uint8_t> bytes;
    TPPropertyListCreateData(ourValue, TPPropertyListFormat::Binary, bytes, nullptr);
    // Created from bytes without moving it, because the Read step parses that vector and the
    // WriteRead step writes to it again.
    const TPDataRef received = TPData::create(bytes);
    char* theirBytes = nullptr;
    uint32_t theirLength = 0;
    // Encoded once up front so that the read steps have a buffer to parse; a WriteRead call makes
    // its own instead.
    plist_to_bin(theirValue, &theirBytes, &theirLength);
    auto ours = [&] {
        if (step == Step::WriteRead)
            TPPropertyListCreateData(ourValue, TPPropertyListFormat::Binary, bytes, nullptr);
        TPObjectRef back = step == Step::ReadShared
                               ? TPPropertyListCreateWithData(received, nullptr, nullptr)
                               : TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr);
        if (!back) state.SkipWithError("read");
        benchmark::DoNotOptimize(back);
    };
    // The reference has no shared read: it reads from its buffer.
    auto theirs = [&] {
        // Starts as the shared buffer made above and is replaced only when this call writes its
        // own.
        char* written = theirBytes;
        uint32_t length = theirLength;
        if (step == Step::WriteRead) {
            written = nullptr;  // the writer refuses to overwrite a buffer
            plist_to_bin(theirValue, &written, &length);
        }
        plist_t back = nullptr;
        plist_from_bin(written, length, &back);
        if (!back) state.SkipWithError("read");
        benchmark::DoNotOptimize(back);
        plist_free(back);
        // Frees only a buffer written by this call. For the read steps, written is theirBytes,
        // which later calls parse again and which is released once after the timing.
        if (step == Step::WriteRead) plist_to_bin_free(written);
    };
    sideBySide(state, ours, theirs);
    plist_to_bin_free(theirBytes);
    plist_free(theirValue);
}

// What the thread or process did before: nothing, coded large payloads, or
// started a thread. The standard library counts references without atomic
// instructions until a process starts its second thread; a client process
// has several, so the figures that count are those in a threaded process.
// Those benchmarks run last: a process stays threaded.
enum class Before { Nothing, LargePayloads, AThread };

// Runs before the values are built and outside any timed loop, each time the benchmark function is
// entered. The empty thread is joined at once: it leaves nothing running, and only the fact that a
// second thread was started matters.
void prepare(Before before) {
    if (before == Before::LargePayloads) codeLargePayloads();
    if (before == Before::AThread) std::thread([] {}).join();
}

void BM_MessageSideBySide(benchmark::State& state, Step step, Before before) {
    prepare(before);
    runSideBySide(state, ourMessage(), theirMessage(), step);
}

void BM_BatchSideBySide(benchmark::State& state, Step step, Before before) {
    prepare(before);
    runSideBySide(state, ourBatch(), theirBatch(), step);
}

// The bytes as they travel: the keyed archive of a location payload, of one
// fix as the daemon sends it, or of the 1000-fix batch. Both sides read the
// same bytes.
std::vector<uint8_t> archivedPayload(size_t fixes) {
    TPNameValuePair payload;
    if (fixes == 1) {
        // The temporary vector lives until the end of this statement, so the pointer to its first
        // record is valid throughout the call.
        TPClientEncodeLocationPayload(&batchRecords()[0], payload);
    } else {
        // Only the value 1 is special: any other count gives the whole 1000-fix batch, not that
        // many fixes.
        payload = TPNameValuePair(ourBatch());
    }
    std::vector<uint8_t> bytes;
    // Without the archive there is nothing to measure, so a failed setup ends the program.
    if (!TPKeyedArchiver::archivedData(payload.getDictionary(), bytes)) std::abort();
    return bytes;
}

// Only reading is measured: the archive is made once and both sides parse it. The step just
// chooses between the shared read and the pointer read on our side, and the registrations below
// pass only Read and ReadShared.
void BM_ArchivedPayloadSideBySide(benchmark::State& state, size_t fixes, Step step, Before before) {
    prepare(before);
    const std::vector<uint8_t> bytes = archivedPayload(fixes);
    const TPDataRef received = TPData::create(bytes);
    auto ours = [&] {
        TPObjectRef back = step == Step::ReadShared
                               ? TPPropertyListCreateWithData(received, nullptr, nullptr)
                               : TPPropertyListCreateWithData(bytes.data(), bytes.size(), nullptr, nullptr);
        if (!back) state.SkipWithError("read");
        benchmark::DoNotOptimize(back);
    };
    auto theirs = [&] {
        plist_t back = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), &back);
        if (!back) state.SkipWithError("read");
        benchmark::DoNotOptimize(back);
        plist_free(back);
    };
    sideBySide(state, ours, theirs);
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

// The second argument becomes the name's suffix, as in BM_MessageSideBySide/WriteRead, and the
// rest are passed on to the function. Benchmarks run in the order registered, so the unthreaded
// cases must stay above the first one that uses Before::AThread.
BENCHMARK_CAPTURE(BM_MessageSideBySide, WriteRead, Step::WriteRead, Before::Nothing);
BENCHMARK_CAPTURE(BM_MessageSideBySide, Read, Step::Read, Before::Nothing);
BENCHMARK_CAPTURE(BM_MessageSideBySide, ReadShared, Step::ReadShared, Before::Nothing);
BENCHMARK_CAPTURE(BM_MessageSideBySide, WriteRead_AfterLarge, Step::WriteRead, Before::LargePayloads);
BENCHMARK_CAPTURE(BM_MessageSideBySide, Read_AfterLarge, Step::Read, Before::LargePayloads);
BENCHMARK_CAPTURE(BM_MessageSideBySide, ReadShared_AfterLarge, Step::ReadShared, Before::LargePayloads);
BENCHMARK_CAPTURE(BM_BatchSideBySide, WriteRead, Step::WriteRead, Before::Nothing);
BENCHMARK_CAPTURE(BM_BatchSideBySide, Read, Step::Read, Before::Nothing);
BENCHMARK_CAPTURE(BM_BatchSideBySide, ReadShared, Step::ReadShared, Before::Nothing);
BENCHMARK_CAPTURE(BM_BatchSideBySide, WriteRead_AfterLarge, Step::WriteRead, Before::LargePayloads);
BENCHMARK_CAPTURE(BM_BatchSideBySide, Read_AfterLarge, Step::Read, Before::LargePayloads);
BENCHMARK_CAPTURE(BM_BatchSideBySide, ReadShared_AfterLarge, Step::ReadShared, Before::LargePayloads);
BENCHMARK_CAPTURE(BM_ArchivedPayloadSideBySide, OneFix_Read, 1, Step::Read, Before::Nothing);
BENCHMARK_CAPTURE(BM_ArchivedPayloadSideBySide, OneFix_ReadShared, 1, Step::ReadShared, Before::Nothing);
BENCHMARK_CAPTURE(BM_ArchivedPayloadSideBySide, Batch_Read, 1000, Step::Read, Before::Nothing);
BENCHMARK_CAPTURE(BM_ArchivedPayloadSideBySide, Batch_ReadShared, 1000, Step::ReadShared, Before::Nothing);
BENCHMARK_CAPTURE(BM_MessageSideBySide, WriteRead_Threaded, Step::WriteRead, Before::AThread);
BENCHMARK_CAPTURE(BM_MessageSideBySide, Read_Threaded, Step::Read, Before::AThread);
BENCHMARK_CAPTURE(BM_MessageSideBySide, ReadShared_Threaded, Step::ReadShared, Before::AThread);
// LargePayloads starts no thread itself; the process is already threaded by the AThread cases
// registered just above, so this line has to stay below them.
BENCHMARK_CAPTURE(BM_MessageSideBySide, Read_ThreadedAfterLarge, Step::Read, Before::LargePayloads);
BENCHMARK_CAPTURE(BM_BatchSideBySide, WriteRead_Threaded, Step::WriteRead, Before::AThread);
BENCHMARK_CAPTURE(BM_BatchSideBySide, Read_Threaded, Step::Read, Before::AThread);
BENCHMARK_CAPTURE(BM_BatchSideBySide, ReadShared_Threaded, Step::ReadShared, Before::AThread);
BENCHMARK_CAPTURE(BM_ArchivedPayloadSideBySide, OneFix_Read_Threaded, 1, Step::Read, Before::AThread);
BENCHMARK_CAPTURE(BM_ArchivedPayloadSideBySide, OneFix_ReadShared_Threaded, 1, Step::ReadShared, Before::AThread);
BENCHMARK_CAPTURE(BM_ArchivedPayloadSideBySide, Batch_ReadShared_Threaded, 1000, Step::ReadShared, Before::AThread);

#endif

}  // namespace
