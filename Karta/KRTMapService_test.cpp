/*
 * Checks offline geocoding from the folding of names up to cancelled tickets and damaged data
 * files. Tests on the KartaData fixture open a service over the built gazetteer and mostly call
 * its synchronous look-ups, so they compare real answers with known places. The KartaTicket tests
 * need no data: they hand a ticket a small resolver and watch when, where and how often its
 * handler runs. Asynchronous answers come back through promises and atomic counters captured by
 * reference, so a test has to wait for its answer before those locals go away. An answer due on
 * the main queue arrives only while the test itself turns the run loop.
 */
#include "Karta/KRTMapService.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "Karta/KRTGazetteer.h"
#include "Karta/KRTNormalize.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/RunLoop/TPRunLoop.h"

namespace {

// The explicit std::string makes the + a string concatenation, whatever literal the build passes
// in TP_BINARY_DIR.
std::string dataPath() { return std::string(TP_BINARY_DIR) + "/data/gazetteer.krt"; }

std::string str(const TPDictionaryRef& d, const char* key) {
    auto s = d ? d->getAs<TPString>(key) : nullptr;
    return s ? s->str() : std::string("<none>");
}

// Fixture for the tests that need the real data. A skip or a fatal failure in SetUp keeps
// googletest from running the test body, so bodies use the service without checking it.
class KartaData : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so a checkout without the data reports these tests as
        // skipped, not failed.
        if (!std::filesystem::exists(dataPath()))
            GTEST_SKIP() << "no gazetteer at " << dataPath()
                         << ": run scripts/fetch-gazetteer.sh, then re-run CMake and build karta_gazetteer";
        service = KRTMapService::serviceWithGazetteerAtPath(dataPath());
        std::string why;
        // Opening the file here puts the reason for a bad file in the failure message, before a
        // look-up can fail for the same cause. It also means the service's data is already open
        // when a test asks for tickets.
        ASSERT_TRUE(service->gazetteer(&why)) << why;
    }
    // Built anew for each test, since googletest makes a fresh fixture object every time. Stays
    // null when SetUp skips.
    KRTMapServiceRef service;
};

// Pins the folding that lets typed text meet stored names. Hyphens part words, while full stops
// and apostrophes vanish without leaving a space: "St. Jean-de-Luz" gives "st jean de luz",
// "Hell's" gives "hells". One letter may become two (ß to ss, Æ to ae), Cyrillic is lowered but
// not romanised, and a byte that is not valid UTF-8 is dropped. That literal is written in two
// pieces because b is a hex digit and would otherwise join the \xFF escape.
TEST(KartaNormalize, FoldsCaseAccentsAndSeparators) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Zürich", "zurich"},         {"ZÜRICH", "zurich"},          {"Île-de-France", "ile de france"},
        {"  St. Jean-de-Luz ", "st jean de luz"}, {"Łódź", "lodz"}, {"Straße", "strasse"},
        {"Hà Nội", "ha noi"},         {"Hell's Kitchen", "hells kitchen"}, {"São Paulo", "sao paulo"},
        {"Москва", "москва"},         {"МОСКВА", "москва"},          {"a\xFF" "b", "ab"},
        {"Ærø, Denmark", "aero denmark"}, {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(karta::normalizeName(c.in), c.out);
    }
}

// Looks up points on several continents and on both sides of the equator. A null city or state
// means the case does not pin that part, as for the Fiji point, where only country, code and zone
// are checked.
TEST_F(KartaData, ReverseGeocodesFamousPlaces) {
    struct Case {
        double lat, lon;
        const char *city, *state, *country, *code, *zone;
    } cases[] = {
        {48.8584, 2.2945, "Paris", "Île-de-France", "France", "FR", "Europe/Paris"},
        {40.7484, -73.9857, "New York City", "New York", "United States", "US", "America/New_York"},
        {47.3769, 8.5417, "Zürich", "Zurich", "Switzerland", "CH", "Europe/Zurich"},
        {-33.8568, 151.2153, "Sydney", "New South Wales", "Australia", "AU", "Australia/Sydney"},
        // Across the 180th meridian: Fiji's Taveuni lies at 180°.
        {-16.80, 179.99, nullptr, nullptr, "Fiji", "FJ", "Pacific/Fiji"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lat) + "," + std::to_string(c.lon));
        auto out = service->reverseGeocode({c.lat, c.lon}, nullptr);
        // The streamed part is evaluated only when the assertion fails, so the error is not
        // dereferenced while it is null.
        ASSERT_FALSE(out.error) << out.error->description();
        // Must be fatal: the next line indexes the first result, which would be out of bounds in
        // an empty array.
        ASSERT_EQ(out.results.size(), 1u);
        const KRTMapItemRef& item = out.results[0];
        EXPECT_TRUE(item->isValid());
        EXPECT_NE(item->featureCode(), "PPLX");
        const TPDictionaryRef& a = item->addressDictionary();
        // Comparing a std::string with a null char pointer is undefined, so an unpinned part has
        // to be passed over, not compared.
        if (c.city) {
            EXPECT_EQ(str(a, "City"), c.city);
        }
        if (c.state) {
            EXPECT_EQ(str(a, "State"), c.state);
        }
        EXPECT_EQ(str(a, "Country"), c.country);
        EXPECT_EQ(str(a, "CountryCode"), c.code);
        ASSERT_TRUE(item->timeZone());
        EXPECT_EQ(item->timeZone()->name(), c.zone);
        // The place is near the point.
        EXPECT_LT(karta::greatCircleMeters(c.lat, c.lon, item->coordinate().latitude, item->coordinate().longitude),
                  kKRTReverseMaxMeters);
    }
}

TEST_F(KartaData, ReverseAddressHasEveryKnownPart) {
    // A point in Paris, chosen because its address has an area as well as a city and a country.
    // The area must then appear as the middle one of three formatted lines.
    auto out = service->reverseGeocode({48.8584, 2.2945}, nullptr);
    ASSERT_EQ(out.results.size(), 1u);
    const TPDictionaryRef& a = out.results[0]->addressDictionary();
    EXPECT_EQ(str(a, "Name"), "Paris");
    EXPECT_EQ(str(a, "SubAdministrativeArea"), "Paris");
    auto lines = a->getAs<TPArray>("FormattedAddressLines");
    ASSERT_TRUE(lines);
    // Fatal, so that at(1) below is reached only when that line exists.
    ASSERT_EQ(lines->count(), 3u);
    EXPECT_EQ(TPCast<TPString>(lines->at(1))->str(), "Île-de-France");
    // The fence box is centred on the place and sized from its population.
    KRTMapRegionRef fence = out.results[0]->fenceRegion();
    ASSERT_TRUE(fence && fence->isComplete());
    KRTCoordinate centre = fence->center();
    // The data stores coordinates in millionths of a degree, so the tolerance is one stored unit,
    // about 11 cm of latitude.
    EXPECT_NEAR(centre.latitude, out.results[0]->coordinate().latitude, 1e-6);
    EXPECT_NEAR(centre.longitude, out.results[0]->coordinate().longitude, 1e-6);
    // Both ends are put on longitude 0, so the distance is purely north to south and half of it is
    // the box's half height. By the radius formula, a population of 1,000,000 gives sqrt(1000000 /
    // (π · 4000)), about 8.9 km, which lies inside the 1 to 30 km limits and is not clamped.
    double halfHeight = karta::greatCircleMeters(fence->southLat(), 0, fence->northLat(), 0) / 2;
    EXPECT_NEAR(halfHeight, KRTPlaceRadiusMeters(out.results[0]->population()), 1.0);
}

TEST_F(KartaData, ReverseRefusesInvalidCoordinates) {
    // The longitude is valid, so the latitude beyond 90 alone must cause the refusal. The code
    // tells a malformed request apart from a valid one that finds nothing.
    auto bad = service->reverseGeocode({91.0, 0.0}, nullptr);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->code(), KRTErrorCodeInvalidRequest);
}

// Reverse look-ups agree with a brute-force scan of the candidates.
TEST_F(KartaData, NearestAgreesWithAScan) {
    auto g = service->gazetteer();
    auto places = g->places();
    // The two points at longitudes 179.99 and -179.99 are about 2 km apart on the ground but
    // almost 360 apart as numbers, so a search comparing raw longitudes would miss neighbours
    // across the line. The point at 78.2 north tests where a degree of longitude is only about a
    // fifth of its length at the equator.
    for (KRTCoordinate q : {KRTCoordinate{48.8584, 2.2945}, KRTCoordinate{-0.5, 36.9}, KRTCoordinate{64.1, -21.9},
                            KRTCoordinate{-16.8, 179.99}, KRTCoordinate{-16.8, -179.99}, KRTCoordinate{78.2, 15.6}}) {
        SCOPED_TRACE(std::to_string(q.latitude) + "," + std::to_string(q.longitude));
        karta::Gazetteer::Neighbor n[4];
        // The limit of 1e7 metres is a quarter of the way round the earth, wide enough not to cut
        // off any of the four neighbours asked for.
        size_t count = g->nearest(karta::Gazetteer::Tree::Places, q.latitude, q.longitude, 1e7, n, 4);
        // With fewer than four found, the later reads would touch array slots that were never
        // filled.
        ASSERT_EQ(count, 4u);
        double best = INFINITY;
        for (const auto& p : places) {
            std::string_view f = g->featureCode(p);
            // These codes must be the ones the Places tree leaves out. If the two sets drift
            // apart, the scan can find a closer place than the tree and the distances below
            // disagree.
            if (f == "PPLX" || f == "PPLH" || f == "PPLQ" || f == "PPLW") continue;
            best = std::min(best, karta::greatCircleMeters(q.latitude, q.longitude, p.latitudeE6 * 1e-6, p.longitudeE6 * 1e-6));
        }
        // Compares distances, not places, so two places equally far away cannot make the test
        // depend on which comes first. Only the nearest is checked against the scan; the other
        // three are checked for order.
        EXPECT_NEAR(n[0].meters, best, 1.0);
        for (size_t i = 1; i < count; ++i) EXPECT_LE(n[i - 1].meters, n[i].meters);
    }
}

// Each case checks the first answer, so it pins ranking as well as matching. "Paris" alone must
// give the French city, and a qualifier must overrule that: "paris, texas" gives the US one. "New
// York" must reach the place whose own name is "New York City", and "schweiz" must qualify as well
// as "Switzerland".
TEST_F(KartaData, ForwardGeocodesNamesInAnyForm) {
    struct Case {
        const char* text;
        const char* city;
        const char* code;
    } cases[] = {
        {"zurich", "Zürich", "CH"},
        {"Zürich, Switzerland", "Zürich", "CH"},
        {"ZÜRICH, schweiz", "Zürich", "CH"},
        {"Paris", "Paris", "FR"},
        {"paris, texas", "Paris", "US"},
        {"Paris, TX, USA", "Paris", "US"},
        {"Paris, Île-de-France, France", "Paris", "FR"},
        {"London, UK", "London", "GB"},
        {"New York", "New York City", "US"},
        {"Sao Paulo, Brazil", "São Paulo", "BR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto out = service->forwardGeocode(c.text, 5, nullptr);
        ASSERT_FALSE(out.error) << out.error->description();
        // An answer found only among the refined results would leave this array empty and fail
        // here: these texts name their place exactly.
        ASSERT_FALSE(out.results.empty());
        EXPECT_LE(out.results.size(), 5u);
        EXPECT_EQ(str(out.results[0]->addressDictionary(), "City"), c.city);
        EXPECT_EQ(str(out.results[0]->addressDictionary(), "CountryCode"), c.code);
    }
}

TEST_F(KartaData, ForwardRanksByPopulationOrByDistance) {
    // The name is shared by more than five US places, so a full array of five also shows the limit
    // at work.
    auto out = service->forwardGeocode("Springfield, USA", 5, nullptr);
    ASSERT_EQ(out.results.size(), 5u);
    EXPECT_EQ(str(out.results[0]->addressDictionary(), "State"), "Missouri");  // the most populous
    // Compares neighbours in the array. Equal populations pass, because the order is only required
    // not to rise.
    for (size_t i = 1; i < out.results.size(); ++i)
        EXPECT_GE(out.results[i - 1]->population(), out.results[i]->population());

    // A device in Massachusetts, then a map region over Illinois.
    auto traits = service->defaultTraits();
    traits->setDeviceLocation(KRTLocation::initWithKRTCoordinate({42.3601, -71.0589}));
    // No qualifier this time, so the device location alone has to lift the Massachusetts town
    // above the more populous one in Missouri.
    out = service->forwardGeocode("Springfield", 5, traits);
    ASSERT_FALSE(out.results.empty());
    EXPECT_EQ(str(out.results[0]->addressDictionary(), "State"), "Massachusetts");
    auto region = KRTMapRegion::init();
    region->setSouthLat(39.0);
    region->setNorthLat(40.5);
    region->setWestLng(-90.5);
    region->setEastLng(-89.0);
    // The device location is still set in the same traits, so the Illinois answer also pins that a
    // map region takes precedence over it.
    traits->setMapRegion(region);
    out = service->forwardGeocode("Springfield", 5, traits);
    ASSERT_FALSE(out.results.empty());
    EXPECT_EQ(str(out.results[0]->addressDictionary(), "State"), "Illinois");
}

TEST_F(KartaData, ForwardFailuresAndLessPreciseAnswers) {
    // Covers no text, separators only, an unknown name, an unknown qualifier and a real qualifier
    // that does not fit the place. All are reported as no result, even the empty text, which is
    // not treated as an invalid request.
    for (const char* text : {"", "  , ,", "Qwxzyplk", "Paris, Atlantis", "Zürich, France"}) {
        SCOPED_TRACE(text);
        auto out = service->forwardGeocode(text, 5, nullptr);
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->domain(), KRTErrorDomain);
        EXPECT_EQ(out.error->code(), KRTErrorCodeNoResult);
    }
    // The place a street names is a less precise answer: a refined result.
    auto out = service->forwardGeocode("221B Baker Street, London", 5, nullptr);
    // A refined answer counts as success: no error is set although the main results are empty, so
    // callers of the synchronous form have to look at both arrays.
    ASSERT_FALSE(out.error);
    EXPECT_TRUE(out.results.empty());
    ASSERT_FALSE(out.refinedResults.empty());
    EXPECT_EQ(out.refinedResults[0]->name(), "London");
}

TEST_F(KartaData, DisplayLanguageNamesTheCountry) {
    auto traits = service->defaultTraits();
    // A language the data has no names for comes first, so the look-up must go on to the next one
    // instead of falling back to the default name. The region in "de-CH" must not prevent a match
    // with the German names.
    traits->addDeviceDisplayLanguage("xx-YY");
    traits->addDeviceDisplayLanguage("de-CH");
    auto out = service->reverseGeocode({47.3769, 8.5417}, traits);
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(str(out.results[0]->addressDictionary(), "Country"), "Schweiz");
}

// ---- Tickets ------------------------------------------------------------------------

TEST_F(KartaData, TicketsAnswerOnceOnTheirOwnQueue) {
    // Sends a lower-case city with a matching country and code through the dictionary form, then
    // submits the same ticket twice. The second submit must be dropped.
    auto dict = TPDictionary::create();
    dict->set("City", TPStr("zurich"));
    dict->set("Country", TPStr("Switzerland"));
    dict->set("CountryCode", TPStr("CH"));
    const std::thread::id testThread = std::this_thread::get_id();
    std::promise<std::pair<std::string, bool>> done;
    std::atomic<int> calls{0};
    auto ticket = service->_tp_ticketForForwardGeocodeAddressDictionary(dict, 5, nullptr);
    ticket->submitWithHandler(
        [&](const KRTMapItems& items, const TPErrorRef& error) {
            // Fulfilling a promise twice throws, so only the first call sets it. A wrong extra
            // call still raises the counter and is caught below.
            if (calls++ == 0)
                done.set_value({error || items.empty() ? "error" : items[0]->name(), std::this_thread::get_id() == testThread});
        },
        nullptr);
    ticket->submitWithHandler([&](const KRTMapItems&, const TPErrorRef&) { calls++; }, nullptr);  // ignored
    // Blocks the submitting thread until the answer comes, which works because the ticket was not
    // asked to answer on the main queue.
    auto [name, onMain] = done.get_future().get();
    EXPECT_EQ(name, "Zürich");
    EXPECT_FALSE(onMain);  // called on the ticket's queue, not the submitter's thread
    // An unwanted call cannot be waited for directly, so the test leaves time for one to show
    // itself before it reads the counter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 1);

    // A dictionary without a city, or with a country code that disagrees.
    dict->set("CountryCode", TPStr("FR"));
    // The second dictionary still says Zürich and Switzerland but now carries the code FR. The
    // keys must all agree, so the code is not ignored in favour of the country name.
    for (TPDictionaryRef d : {TPDictionary::create(), dict}) {
        std::promise<long> code;
        // The caller keeps no reference to the ticket, so the answer must still arrive after the
        // temporary is gone.
        service->_tp_ticketForForwardGeocodeAddressDictionary(d, 5, nullptr)->submitWithRefinedHandler(
            [&](const KRTMapItems&, const KRTMapItems&, const TPErrorRef& e) { code.set_value(e ? e->code() : 0); },
            nullptr);
        EXPECT_EQ(code.get_future().get(), KRTErrorCodeNoResult);
    }
}

// Holds a look-up in progress and cancels it there, then checks a ticket cancelled before its
// submit. In the first case the work runs but its answer is withheld; in the second even the
// resolver must not run.
TEST(KartaTicket, CancelBeforeTheAnswerMeansNoCallback) {
    // The resolver blocks until released, so cancel surely comes first.
    std::promise<void> started, release;
    // std::function needs a copyable callable and std::future can only be moved, so the resolver
    // captures a shared future.
    auto releaseFuture = release.get_future().share();
    std::atomic<int> calls{0};
    auto ticket = KRTMapServiceTicket::ticketWithResolver([&, releaseFuture] {
        started.set_value();
        releaseFuture.wait();
        return KRTMapServiceTicket::Outcome{};
    });
    ticket->submitWithHandler([&](const KRTMapItems&, const TPErrorRef&) { calls++; }, nullptr);
    started.get_future().wait();
    // The resolver is still blocked here and is released only after this call returns. A cancel
    // that waited for the resolver would therefore deadlock; it may wait only for a running
    // handler.
    ticket->cancel();
    EXPECT_TRUE(ticket->isCancelled());
    release.set_value();
    // A second ticket on the same pool answers: the first one's work is over.
    std::promise<void> second;
    auto probe = KRTMapServiceTicket::ticketWithResolver([] { return KRTMapServiceTicket::Outcome{}; });
    // An empty outcome still calls the handler, with a no-result error, which is all this probe
    // needs.
    probe->submitWithHandler([&](const KRTMapItems&, const TPErrorRef&) { second.set_value(); }, nullptr);
    second.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 0);

    // Cancelled before submit: nothing runs at all.
    std::atomic<int> resolved{0};
    auto early = KRTMapServiceTicket::ticketWithResolver([&] {
        resolved++;
        return KRTMapServiceTicket::Outcome{};
    });
    // Cancelling has to stick to a ticket that was never submitted, so that the later submit does
    // nothing.
    early->cancel();
    early->submitWithHandler([&](const KRTMapItems&, const TPErrorRef&) { calls++; }, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(resolved.load(), 0);
    EXPECT_EQ(calls.load(), 0);
}

// Asked to, a quick ticket submitted on the main thread looks up as a block
// of the main queue (after submit returns); a ticket that is not quick, or
// not asked, keeps to its own queue.
TEST(KartaTicket, QuickTicketsAskedToAnswerOnTheMainQueue) {
    // Both conditions are needed to reach the main queue: each of the last two cases drops one of
    // them and must be answered elsewhere.
    struct Case {
        bool quick, asked, onMain;
    } const cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "quick " << c.quick << " asked " << c.asked);
        std::atomic<int> calls{0};
        std::atomic<bool> onMain{false};
        auto ticket = KRTMapServiceTicket::ticketWithResolver([] { return KRTMapServiceTicket::Outcome{}; }, c.quick);
        // Has to come before the submit, which is when the ticket chooses its queue.
        ticket->setAnswersOnMainQueue(c.asked);
        ticket->submitWithRefinedHandler(
            [&](const KRTMapItems&, const KRTMapItems&, const TPErrorRef&) {
                onMain = TPDispatchQueue::main()->isCurrent();
                calls++;
            },
            nullptr);
        // The main queue cannot run a block until this thread turns the run loop, so a count of
        // zero is certain here. It shows that submit does not call the handler from within itself.
        if (c.onMain) {
            EXPECT_EQ(calls.load(), 0);  // a worker may be done already
        }
        // Turns the loop until an answer comes, with a bound of 400 turns, so a lost answer fails
        // the next check instead of hanging the test.
        for (int i = 0; i < 400 && calls.load() == 0; ++i) TPRunLoop::main()->runOnce(0.01);
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(onMain.load(), c.onMain);
    }
    // Cancelled while its block waits on the main queue: no answer.
    std::atomic<int> calls{0};
    auto ticket = KRTMapServiceTicket::ticketWithResolver([] { return KRTMapServiceTicket::Outcome{}; }, true);
    ticket->setAnswersOnMainQueue(true);
    ticket->submitWithHandler([&](const KRTMapItems&, const TPErrorRef&) { calls++; }, nullptr);
    ticket->cancel();
    // Gives the block already queued several chances to run; it must then find its ticket
    // cancelled and stay silent.
    for (int i = 0; i < 10; ++i) TPRunLoop::main()->runOnce(0.01);
    EXPECT_EQ(calls.load(), 0);
}

// Pins what the plain handler makes of an outcome. Results are passed on, then refined results
// (two of them, so the count shows which array was used), then a no-result error. The last case
// has both an item and an error: the error wins, its code 3 arrives unchanged and no items are
// handed over.
TEST(KartaTicket, PlainHandlerFallsBackToRefinedThenNoResult) {
    KRTMapItemFields fields;
    fields.valid = true;
    fields.coordinate = {1, 2};
    fields.name = "x";
    auto item = KRTMapItem::itemWithFields(fields);
    struct Case {
        KRTMapServiceTicket::Outcome outcome;
        size_t items;
        long code;
    } cases[] = {
        {{{item}, {}, nullptr}, 1, 0},
        {{{}, {item, item}, nullptr}, 2, 0},
        {{{}, {}, nullptr}, 0, KRTErrorCodeNoResult},
        {{{item}, {}, TPError::create("Other", 3)}, 0, 3},
    };
    for (const Case& c : cases) {
        std::promise<std::pair<size_t, long>> got;
        // The outcome is copied into the resolver, which therefore does not depend on the loop's
        // case when it runs on another thread.
        auto t = KRTMapServiceTicket::ticketWithResolver([o = c.outcome] { return o; });
        t->submitWithHandler([&](const KRTMapItems& items, const TPErrorRef& e) { got.set_value({items.size(), e ? e->code() : 0}); },
                             nullptr);
        auto [n, code] = got.get_future().get();
        EXPECT_EQ(n, c.items);
        EXPECT_EQ(code, c.code);
    }
}

// ---- Storage archive --------------------------------------------------------------

TEST_F(KartaData, StorageSurvivesItsKeyedArchive) {
    // Takes a real answer with a district, zone and fence, so that the round trip through the
    // archive has those optional parts to lose.
    auto out = service->reverseGeocode({40.7484, -73.9857}, nullptr);
    ASSERT_EQ(out.results.size(), 1u);
    auto storage = KRTMapItemStorage::mapItemStorageForKRTMapItem(out.results[0]);
    ASSERT_TRUE(storage);
    ASSERT_TRUE(storage->areasOfInterest());  // the district the point is in
    std::vector<uint8_t> bytes;
    std::string why;
    ASSERT_TRUE(TPKeyedArchiver::archivedData(storage, bytes, &why)) << why;
    auto back = KRTMapItemStorage::unarchive(bytes.data(), bytes.size(), &why);
    ASSERT_TRUE(back) << why;
    EXPECT_TRUE(back->isEqual(*storage));
    EXPECT_EQ(back->timezone()->name(), "America/New_York");
    ASSERT_TRUE(back->krtFenceMapRegion());
    EXPECT_TRUE(back->krtFenceMapRegion()->isEqual(*storage->krtFenceMapRegion()));
    // copy() hands back a base-class reference, hence the cast.
    auto copy = std::static_pointer_cast<KRTMapItemStorage>(storage->copy());
    EXPECT_TRUE(copy->isEqual(*storage));
    // Equal contents in a different object: the copy must be deep, or changing one address would
    // change the other.
    EXPECT_NE(copy->addressDictionary().get(), storage->addressDictionary().get());
}

// Feeds the unarchiver well-formed archives whose contents make no valid place. Each must be
// refused with a reason, not turned into a half-filled object.
TEST(KartaStorage, RefusesArchivesThatAreNotAPlace) {
    auto make = [](std::function<void(TPKeyedArchiver&)> body) {
        // Archives itself under the storage's class name but writes whatever the case's body says.
        // This produces contents that the real class has no reason to write.
        struct Fake : TPObject, TPCoding {
            std::function<void(TPKeyedArchiver&)> body;
            std::string className() const override { return "Fake"; }
            std::string archiveClassName() const override { return "KRTMapItemStorage"; }
            void encodeWithCoder(TPKeyedArchiver& c) const override { body(c); }
        };
        auto f = std::make_shared<Fake>();
        f->body = std::move(body);
        std::vector<uint8_t> bytes;
        // Not an ASSERT, because those return without a value and this lambda has to return the
        // bytes.
        EXPECT_TRUE(TPKeyedArchiver::archivedData(f, bytes));
        return bytes;
    };
    struct Case {
        const char* what;
        std::function<void(TPKeyedArchiver&)> body;
    } cases[] = {
        {"no coordinate", [](TPKeyedArchiver&) {}},
        {"latitude 95", [](TPKeyedArchiver& c) {
             // Latitude ends at 90, while the longitude 0 is valid, so only the range of the
             // latitude is at fault. The key names are spelled out here and have to follow the
             // storage's own if those change.
             c.encodeDouble(95, "kKRTMapItemStorageCodingKeyLatitude");
             c.encodeDouble(0, "kKRTMapItemStorageCodingKeyLongitude");
         }},
        {"address is a number", [](TPKeyedArchiver& c) {
             c.encodeDouble(1, "kKRTMapItemStorageCodingKeyLatitude");
             c.encodeDouble(2, "kKRTMapItemStorageCodingKeyLongitude");
             c.encodeObject(TPNumber::createInt32(3), "kKRTMapItemStorageCodingKeyAddress");
         }},
        {"fence upside down", [](TPKeyedArchiver& c) {
             // The coordinate is valid, so the refusal has to come from the fence, whose north
             // edge at -10 lies below its south edge at 10.
             c.encodeDouble(1, "kKRTMapItemStorageCodingKeyLatitude");
             c.encodeDouble(2, "kKRTMapItemStorageCodingKeyLongitude");
             c.encodeBool(true, "kKRTMapItemStorageCodingKeyHasFence");
             c.encodeDouble(-10, "kKRTMapItemStorageCodingKeyFenceNorth");
             c.encodeDouble(10, "kKRTMapItemStorageCodingKeyFenceSouth");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = make(c.body);
        std::string why;
        EXPECT_FALSE(KRTMapItemStorage::unarchive(bytes.data(), bytes.size(), &why));
        EXPECT_FALSE(why.empty());
    }
}

// ---- Damaged files ----------------------------------------------------------------

class KartaDamagedFile : public KartaData {
protected:
    // Binary mode keeps each byte as it is in the file; the default-made second iterator marks the
    // end of the stream.
    std::vector<char> original() {
        std::ifstream in(dataPath(), std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }
    // The process id keeps test processes that run side by side from overwriting each other's
    // copy. Within one process the path is reused, so the file is truncated first. The temporary
    // stream closes at the end of its statement, so the bytes are written out before the path is
    // returned.
    std::string write(const std::vector<char>& bytes) {
        std::string path = ::testing::TempDir() + "karta-damaged-" + std::to_string(getpid()) + ".krt";
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }
};

// Damages one thing at a time in a good file and requires both the refusal and a reason that names
// the right check. Without the match on the reason, a case could pass because some earlier check
// happened to fail.
TEST_F(KartaDamagedFile, DamagedCopiesAreRefusedCleanly) {
    const std::vector<char> good = original();
    using karta::GazHeader;
    // Views the start of the buffer as the file header. The pointer holds only until the vector is
    // resized, so it is fetched again on each use.
    auto header = [](std::vector<char>& b) { return reinterpret_cast<GazHeader*>(b.data()); };
    // The explicit reference return type matters: with a deduced type the lambda would return a
    // copy, and the damage would never reach the bytes.
    auto sectionAt = [&](std::vector<char>& b, karta::GazetteerSection s) -> karta::GazSection& {
        return header(b)->sections[s];
    };
    // The huge offset is the largest 64-bit multiple of 8, so it is well aligned, and adding a
    // section size wraps round: with 16 bytes the end would come out as 8. The bounds check has to
    // reject it without trusting that sum. Cutting the file to 40 bytes fails on size, while
    // cutting it in half leaves the header readable and must be noticed as truncation.
    struct Case {
        const char* what;
        std::function<void(std::vector<char>&)> damage;
        const char* mentions;
    } cases[] = {
        {"empty", [](std::vector<char>& b) { b.clear(); }, "size"},
        {"truncated in the header", [](std::vector<char>& b) { b.resize(40); }, "size"},
        {"truncated in the data", [](std::vector<char>& b) { b.resize(b.size() / 2); }, "truncated"},
        {"bad magic", [](std::vector<char>& b) { b[0] = 'X'; }, "signature"},
        {"future version", [&](std::vector<char>& b) { header(b)->version = 99; }, "version"},
        {"section beyond the end",
         [&](std::vector<char>& b) { sectionAt(b, karta::kSectionPlaces).offset = b.size() - 8; }, "outside"},
        {"huge offset", [&](std::vector<char>& b) { sectionAt(b, karta::kSectionNameIndex).offset = ~0ull & ~7ull; },
         "outside"},
        {"count larger than the section",
         [&](std::vector<char>& b) { sectionAt(b, karta::kSectionReverseTree).count += 1; }, "records"},
        {"wrong record size", [&](std::vector<char>& b) { sectionAt(b, karta::kSectionPlaces).recordSize = 16; },
         "bytes"},
        {"string reference out of range",
         [&](std::vector<char>& b) {
             auto& s = sectionAt(b, karta::kSectionPlaces);
             // Section offsets count bytes from the start of the file. The record damaged is
             // number 7, and the reason must name that same number.
             reinterpret_cast<karta::GazPlace*>(b.data() + s.offset)[7].name = 0x7FFFFFFF;
         },
         "place 7"},
        {"country index out of range",
         [&](std::vector<char>& b) {
             auto& s = sectionAt(b, karta::kSectionPlaces);
             reinterpret_cast<karta::GazPlace*>(b.data() + s.offset)[0].country = 60000;
         },
         "place 0"},
        {"tree node names no place",
         [&](std::vector<char>& b) {
             auto& s = sectionAt(b, karta::kSectionReverseTree);
             reinterpret_cast<karta::GazTreeNode*>(b.data() + s.offset)[3].place = 0xFFFFFFF0;
         },
         "tree"},
        {"name index out of order",
         [&](std::vector<char>& b) {
             auto& s = sectionAt(b, karta::kSectionNameIndex);
             auto* e = reinterpret_cast<karta::GazNameEntry*>(b.data() + s.offset);
             // Swaps the first and last keys, so each entry stays well formed and only the sorted
             // order, which a binary search relies on, is broken.
             std::swap(e[0].key, e[s.count - 1].key);
         },
         "order"},
        {"area abbreviation out of range",
         [&](std::vector<char>& b) {
             auto& s = sectionAt(b, karta::kSectionAdmins);
             reinterpret_cast<karta::GazAdmin*>(b.data() + s.offset)[2].postal = 0x7FFFFFFF;
         },
         "administrative area"},
        {"area alias names no area",
         [&](std::vector<char>& b) {
             auto& s = sectionAt(b, karta::kSectionAdminAliases);
             reinterpret_cast<karta::GazNameEntry*>(b.data() + s.offset)[1].value = 60000;
         },
         "area aliases"},
        {"string table not terminated",
         [&](std::vector<char>& b) {
             auto& s = sectionAt(b, karta::kSectionStrings);
             // Overwrites the last byte of the string table. Its closing NUL is what stops a read
             // of the final string from running past the section.
             b[s.offset + s.size - 1] = 'x';
         },
         "NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so damage does not build up from one case to the
        // next.
        std::vector<char> bytes = good;
        c.damage(bytes);
        std::string path = write(bytes);
        std::string why;
        EXPECT_FALSE(karta::Gazetteer::open(path, &why));
        EXPECT_NE(why.find(c.mentions), std::string::npos) << why;
        // The service answers with an error instead of a result.
        auto out = KRTMapService::serviceWithGazetteerAtPath(path)->reverseGeocode({48.85, 2.35}, nullptr);
        // A file that cannot be opened must surface as an unavailable service, not as a point with
        // no result, although the request itself is valid.
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->code(), KRTErrorCodeServiceUnavailable);
        std::filesystem::remove(path);
    }
    // The undamaged copy opens.
    std::string path = write(good);
    // The control case: a good file written by the same helper opens, so the refusals above come
    // from the damage and not from the copying.
    EXPECT_TRUE(karta::Gazetteer::open(path));
    std::filesystem::remove(path);
}

}  // namespace
