// Keyed archive and unarchive of 100 small objects: property-list
// dictionaries, and instances of a small TPCoding class. Each pair of
// benchmarks measures archiving (graph -> bytes) and unarchiving (bytes ->
// graph) separately; the archive is built outside the timed loop.
#include <benchmark/benchmark.h>

#include "System/Archive/TPKeyedArchive.h"

namespace {

// Gives the benchmark an object graph that goes through custom coding methods instead of plain
// containers. Encoding and decoding meet only in the key strings, so a field added to one side
// needs the same key and a matching type on the other.
class BenchPoint final : public TPObject, public TPCoding {
public:
    double latitude = 0, longitude = 0, accuracy = 0;
    int32_t type = 0;
    TPStringRef name;
    std::string className() const override { return "BenchPoint"; }
    // This string is also what points() registers and what BM_Unarchive100CodingObjects allows;
    // change all three together.
    std::string archiveClassName() const override { return "BenchPoint"; }
    void encodeWithCoder(TPKeyedArchiver& c) const override {
        c.encodeDouble(latitude, "kBenchPointCodingKeyLatitude");
        c.encodeDouble(longitude, "kBenchPointCodingKeyLongitude");
        c.encodeDouble(accuracy, "kBenchPointCodingKeyAccuracy");
        c.encodeInt32(type, "kBenchPointCodingKeyType");
        c.encodeObject(name, "kBenchPointCodingKeyName");
    }
    // Static because no instance exists yet: points() registers it as the function that builds a
    // BenchPoint from its archived fields.
    static TPObjectRef decode(TPKeyedUnarchiver& c) {
        auto p = std::make_shared<BenchPoint>();
        p->latitude = c.decodeDoubleForKey("kBenchPointCodingKeyLatitude");
        p->longitude = c.decodeDoubleForKey("kBenchPointCodingKeyLongitude");
        p->accuracy = c.decodeDoubleForKey("kBenchPointCodingKeyAccuracy");
        p->type = c.decodeInt32ForKey("kBenchPointCodingKeyType");
        // Names the expected class itself; the list that BM_Unarchive100CodingObjects passes has
        // no TPString.
        p->name = c.decodeObjectOfClassForKey<TPString>("TPString", "kBenchPointCodingKeyName");
        return p;
    }
};

// The values vary with the index: entry 5 has latitude 51.505, longitude -0.125, type 1, valid
// false and name "place 5". No two entries share a name.
TPObjectRef dictionaries() {
    auto array = TPArray::create();
    for (int i = 0; i < 100; ++i) {
        auto d = TPDictionary::create();
        d->set("latitude", TPNumber::createDouble(51.5 + i * 1e-3));
        d->set("longitude", TPNumber::createDouble(-0.12 - i * 1e-3));
        d->set("type", TPNumber::createInt32(i % 4));
        d->set("valid", TPBoolean::create(i % 2 == 0));
        d->set("name", TPStr("place " + std::to_string(i)));
        array->append(d);
    }
    return array;
}

TPObjectRef points() {
    // Done while the graph is built, so the class is registered before unarchive() decodes its
    // first point. It is repeated each time a benchmark function calls points().
    TPKeyedUnarchiver::registerClass("BenchPoint", &BenchPoint::decode);
    auto array = TPArray::create();
    for (int i = 0; i < 100; ++i) {
        auto p = std::make_shared<BenchPoint>();
        p->latitude = 51.5 + i * 1e-3;
        p->longitude = -0.12 - i * 1e-3;
        p->accuracy = 5 + i;
        p->type = i % 4;
        p->name = TPStr("place " + std::to_string(i));
        array->append(p);
    }
    return array;
}

// The graph arrives ready-made, and timing starts only at the state loop, so building it costs
// nothing in the figure.
void archive(benchmark::State& state, const TPObjectRef& graph) {
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        bool ok = TPKeyedArchiver::archivedData(graph, bytes);
        benchmark::DoNotOptimize(ok);
    }
    // Size of the archive left by the last iteration, reported as a plain value and not as a rate.
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

void unarchive(benchmark::State& state, const TPObjectRef& graph, const std::vector<std::string>& allowed) {
    std::vector<uint8_t> bytes;
    // One archive serves all iterations. If it cannot be made, the benchmark ends with an error
    // before the loop starts.
    if (!TPKeyedArchiver::archivedData(graph, bytes)) {
        state.SkipWithError("archive failed");
        return;
    }
    for (auto _ : state) {
        TPObjectRef out = TPKeyedUnarchiver::unarchivedObjectOfClasses(allowed, bytes.data(), bytes.size());
        if (!out) state.SkipWithError("unarchive failed");
        benchmark::DoNotOptimize(out);
    }
}

void BM_Archive100Dictionaries(benchmark::State& state) { archive(state, dictionaries()); }
void BM_Unarchive100Dictionaries(benchmark::State& state) {
    // Lists the class of every object that dictionaries() puts in the graph; a new value type
    // there needs its name here.
    unarchive(state, dictionaries(), {"TPArray", "TPDictionary", "TPString", "TPNumber", "TPBoolean"});
}
void BM_Archive100CodingObjects(benchmark::State& state) { archive(state, points()); }
void BM_Unarchive100CodingObjects(benchmark::State& state) {
    unarchive(state, points(), {"TPArray", "BenchPoint"});
}

BENCHMARK(BM_Archive100Dictionaries);
BENCHMARK(BM_Unarchive100Dictionaries);
BENCHMARK(BM_Archive100CodingObjects);
BENCHMARK(BM_Unarchive100CodingObjects);

}  // namespace
