/*
 * Drives the geocoder as a client would and checks what comes back. A fixture points the runtime
 * directories at a private folder and installs a process-wide map service, either scripted or
 * backed by the real gazetteer. The test then makes a request on the main thread, and turns the
 * main run loop until a recorder has stored the completion. The service has to be installed before
 * the request, and nothing can be delivered on the main thread while the test does not turn its
 * loop. The helper tests at the end need none of this and call the conversion functions directly.
 */
#include "Framework/Terrapos/TPGeocoder.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Client/TPClientRecords.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Testing/TPSystemFunctionsTestSupport.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/RunLoop/TPRunLoop.h"
#include "Testing/TPLogCapture.h"

namespace {

// Used both for the existence check and for opening the service, so a missing file leads to a skip
// and not to a failed lookup.
std::string dataPath() { return std::string(TP_BINARY_DIR) + "/data/gazetteer.krt"; }

// What one completion handler received.
struct Answer {
    // The flag the waiting loops poll. The recorder sets it before the other fields, which is
    // harmless because handler and waiting loop share the main thread, so no loop can look in
    // between.
    bool called = false;
    // Counted apart from `called` so that a test can keep the loop running after the first answer
    // and prove that no second one came.
    int calls = 0;
    bool onMainThread = false;
    TPPlacemarks placemarks;
    TPErrorRef error;
    // Gives 0 for success, which lets a table of cases hold successes and error codes in one
    // column.
    long code() const { return error ? error->code() : 0; }
};

// A handler that records into `answer` (which must outlive the run).
TPGeocodeCompletionHandler recorder(std::shared_ptr<Answer> answer) {
    // The closure shares ownership of the answer, so a completion that arrives after the test body
    // has given up still writes to live memory.
    return [answer](const TPPlacemarks& placemarks, const TPErrorRef& error) {
        answer->called = true;
        answer->calls++;
        // The thread is noted here, inside the handler, because it can no longer be told
        // afterwards; the fixture's wait() checks it.
        answer->onMainThread = TPRunLoop::main()->isCurrent();
        answer->placemarks = placemarks;
        answer->error = error;
    };
}

// Runs the main run loop until `done` holds or 20 s have passed.
bool runUntil(const std::function<bool()>& done, double seconds = 20.0) {
    TPAbsoluteTime deadline = TPAbsoluteTimeGetCurrent() + seconds;
    // The condition is tested before the deadline, so one that already holds returns true without
    // turning the loop.
    while (!done()) {
        if (TPAbsoluteTimeGetCurrent() > deadline) return false;
        // Short slices matter for conditions changed by another thread, such as the service's
        // counters: these need not wake the loop, so the condition is looked at again at least
        // about every 0.05 s.
        TPRunLoop::main()->runOnce(0.05);
    }
    return true;
}
// Runs the main run loop for `seconds`, for checking that nothing else comes.
void runFor(double seconds) {
    // Has no early exit. Tests that claim something does not happen depend on the whole interval
    // being spent delivering whatever is pending.
    TPAbsoluteTime deadline = TPAbsoluteTimeGetCurrent() + seconds;
    while (TPAbsoluteTimeGetCurrent() < deadline) TPRunLoop::main()->runOnce(0.02);
}

// A missing string gets a visible text, so a comparison with the expected name fails readably and
// does not dereference null.
std::string str(const TPStringRef& s) { return s ? s->str() : "<none>"; }

// A stand-in for the map service: records what the geocoder asks for and
// answers with a scripted outcome, optionally held back until released.
class ScriptedService : public KRTMapService {
public:
    // The base gets a path with no data behind it; the three overrides below supply the tickets in
    // place of real lookups.
    ScriptedService() : KRTMapService(Token{}, "/nonexistent") {}

    // Only the arguments are recorded here. The outcome is picked when the ticket is resolved, so
    // making a ticket and running its lookup can be checked separately.
    KRTMapServiceTicketRef _tp_ticketForReverseGeocodeLocation(const KRTLocationRef& location,
                                                               const KRTMapServiceTraitsRef& traits) override {
        TPLockGuard lock(mutex);
        reverseLocations.push_back(location);
        lastTraits = traits;
        // Called with the mutex held, so makeTicket() must not take it. The resolver it creates
        // does take it, but runs only once the ticket has been submitted and this call has
        // returned.
        return makeTicket();
    }
    KRTMapServiceTicketRef _tp_ticketForForwardGeocodeString(const std::string& text, size_t maxResults,
                                                             const KRTMapServiceTraitsRef& traits) override {
        TPLockGuard lock(mutex);
        forwardTexts.push_back(text);
        lastMaxResults = maxResults;
        lastTraits = traits;
        return makeTicket();
    }
    KRTMapServiceTicketRef _tp_ticketForForwardGeocodeAddressDictionary(const TPDictionaryRef&, size_t maxResults,
                                                                        const KRTMapServiceTraitsRef& traits) override {
        // The dictionary's content is not kept, only the fact that it was asked for, together with
        // the limit and the traits.
        TPLockGuard lock(mutex);
        dictionaryRequests++;
        lastMaxResults = maxResults;
        lastTraits = traits;
        return makeTicket();
    }

    KRTMapServiceTicketRef makeTicket() {
        ticketsMade++;
        // The resolver holds a plain pointer to the service, so the service has to outlive any
        // lookup still running; TearDown lets deliveries drain before giving it up.
        return KRTMapServiceTicket::ticketWithResolver([this] {
            // Raised before the possible wait below, so a test that sees 1 knows the lookup has
            // started and, with `hold` set, has not yet produced its outcome.
            resolved++;
            entered.signal();
            // Waits without the mutex, so the test can still call setOutcome() or make tickets
            // meanwhile. The tests signal `release` from the main thread, so a held lookup has to
            // run on another thread. One signal frees one lookup.
            if (hold) release.wait();
            TPLockGuard lock(mutex);
            // Copied after the wait, so the outcome in force when the lookup is released is the
            // one delivered.
            return outcome;
        });
    }

    void setOutcome(KRTMapServiceTicket::Outcome next) {
        TPLockGuard lock(mutex);
        outcome = std::move(next);
    }

    TPStdMutex mutex;
    KRTMapServiceTicket::Outcome outcome TP_GUARDED_BY(mutex);
    // This and the other recorded arguments are written under the mutex; the tests read them
    // without it, once the request concerned has been answered or dropped.
    std::vector<KRTLocationRef> reverseLocations;
    std::vector<std::string> forwardTexts;
    int dictionaryRequests = 0;
    size_t lastMaxResults = 0;
    KRTMapServiceTraitsRef lastTraits;
    // Tickets made and lookups run are counted apart: a request for local results only ends with 1
    // here and 0 in `resolved`.
    std::atomic<int> ticketsMade{0};
    std::atomic<int> resolved{0};
    std::atomic<bool> hold{false};  // set before a request
    TPDispatchSemaphore entered;
    TPDispatchSemaphore release;
};

// Does not check the coordinate, so a test can build an item the geocoder has to skip, for example
// one at latitude 95.
KRTMapItemRef placeItem(const char* city, double lat, double lon) {
    KRTMapItemFields f;
    f.valid = true;
    f.coordinate = {lat, lon};
    f.name = city;
    f.addressDictionary = TPDictionary::create();
    f.addressDictionary->set("City", TPStr(city));
    return KRTMapItem::itemWithFields(std::move(f));
}

// Performs no range check of its own; tests pass latitude 91 through it to see the geocoder refuse
// the location.
TPLocationRef at(double lat, double lon) { return TPLocation::initWithLatitude(lat, lon); }

// Every test gets a private runtime directory (no daemon, so the device
// location hint is absent) and its own map service.
class GeocoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array and not a string literal, because mkdtemp replaces the X characters in
        // place.
        char pattern[] = "/tmp/tp-geocoder-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        runtimeDir = pattern;
        for (const char* name : {"TERRAPOS_SYSTEM_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
            const char* old = getenv(name);
            // The old value is copied before setenv, which may invalidate the pointer getenv
            // returned. An empty optional means the variable was not set, which differs from being
            // set to an empty string.
            savedEnv.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(name, runtimeDir.c_str(), 1);
        }
        // A new geocoder for each test, created after the environment is in place; a request left
        // in flight by one test therefore cannot make the next test's request be dropped as busy.
        geocoder = TPGeocoder::init();
    }
    void TearDown() override {
        // Let late deliveries drain before the service goes away.
        runFor(0.05);
        // The service is shared by the whole process, so it is taken out here to keep the next
        // test from inheriting it.
        KRTMapService::setSharedServiceForTesting(nullptr);
        // Also runs after the data fixture has skipped; the base SetUp has then not run, the list
        // is empty and the environment is left as it was.
        for (auto& [name, value] : savedEnv) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::filesystem::remove_all(runtimeDir);
    }

    // Call it before making the request. The returned pointer is for scripting outcomes and
    // reading back what was asked.
    std::shared_ptr<ScriptedService> useScriptedService() {
        auto service = std::make_shared<ScriptedService>();
        KRTMapService::setSharedServiceForTesting(service);
        return service;
    }

    // Checks what holds for every answer: main thread, and either places without an error, or an
    // error of the right domain with no user info and no places. It uses EXPECT because ASSERT
    // cannot be used in a function that returns a value. On a time-out the untouched answer is
    // returned, so the later checks fail as well.
    std::shared_ptr<Answer> wait(std::shared_ptr<Answer> answer) {
        EXPECT_TRUE(runUntil([&] { return answer->called; })) << "no completion";
        EXPECT_TRUE(answer->onMainThread);
        if (answer->error) {
            EXPECT_EQ(answer->error->domain(), kTPErrorDomain);
            EXPECT_FALSE(answer->error->userInfo());
            EXPECT_TRUE(answer->placemarks.empty());
        } else {
            EXPECT_FALSE(answer->placemarks.empty());
        }
        return answer;
    }
    // Blocks by turning the main run loop, so it belongs on the main thread and outside completion
    // handlers. Tests that act while a request is in flight make the request themselves.
    std::shared_ptr<Answer> reverse(double lat, double lon) {
        auto answer = std::make_shared<Answer>();
        geocoder->reverseGeocodeLocation(at(lat, lon), recorder(answer));
        return wait(answer);
    }
    std::shared_ptr<Answer> forward(const std::string& text) {
        auto answer = std::make_shared<Answer>();
        geocoder->geocodeAddressString(text, recorder(answer));
        return wait(answer);
    }

    std::string runtimeDir;
    std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv;
    TPGeocoderRef geocoder;
};

// End to end with the real gazetteer.
class GeocoderDataTest : public GeocoderTest {
protected:
    void SetUp() override {
        // Checked before the base SetUp, so a skipped test leaves neither a temporary directory
        // nor a changed environment behind.
        if (!std::filesystem::exists(dataPath()))
            GTEST_SKIP() << "no gazetteer at " << dataPath() << ": build tp_karta_tests first";
        GeocoderTest::SetUp();
        service = KRTMapService::serviceWithGazetteerAtPath(dataPath());
        KRTMapService::setSharedServiceForTesting(service);
    }
    // Kept so that a test can query the same data directly and compare the result with what the
    // geocoder delivers.
    KRTMapServiceRef service;
};

}  // namespace

TEST_F(GeocoderDataTest, ReverseGeocodesFamousPlaces) {
    struct Case {
        double lat, lon;
        const char *city, *state, *country, *code, *zone;
    } cases[] = {
        {48.8584, 2.2945, "Paris", "Île-de-France", "France", "FR", "Europe/Paris"},
        {40.7484, -73.9857, "New York City", "New York", "United States", "US", "America/New_York"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.city);
        auto answer = reverse(c.lat, c.lon);
        ASSERT_FALSE(answer->error) << answer->error->description();
        // A reverse lookup yields a single placemark here, whereas a forward one may yield up to
        // five.
        ASSERT_EQ(answer->placemarks.size(), 1u);
        const TPPlacemarkRef& p = answer->placemarks[0];
        EXPECT_EQ(str(p->locality()), c.city);
        EXPECT_EQ(str(p->administrativeArea()), c.state);
        EXPECT_EQ(str(p->country()), c.country);
        EXPECT_EQ(str(p->ISOcountryCode()), c.code);
        ASSERT_TRUE(p->timeZone());
        EXPECT_EQ(p->timeZone()->name(), c.zone);
        EXPECT_EQ(p->location()->horizontalAccuracy(), 100.0);
        ASSERT_TRUE(p->region());
        EXPECT_TRUE(p->region()->containsCoordinate(p->location()->coordinate()));
        // The bound is loose because the placemark may sit at the city's own point and not at the
        // query: the first case asks for a spot in the west of Paris and accepts any point within
        // 30 km of it.
        EXPECT_LT(p->location()->distanceFromLocation(at(c.lat, c.lon)), 30000.0);
        EXPECT_FALSE(geocoder->isGeocoding());
        // What the geocoder returns survives its archive.
        std::vector<uint8_t> bytes;
        // A round trip through the archive; locality and time zone name stand for the rest of the
        // placemark.
        ASSERT_TRUE(TPKeyedArchiver::archivedData(p, bytes));
        TPPlacemarkRef back = TPPlacemark::unarchive(bytes.data(), bytes.size());
        ASSERT_TRUE(back);
        EXPECT_EQ(str(back->locality()), c.city);
        EXPECT_EQ(back->timeZone()->name(), c.zone);
    }
}

// Reaches code 8 by two routes. Latitude 91 and a null location are refused as input, while the
// nonsense word is a valid request for which the lookup finds nothing.
TEST_F(GeocoderDataTest, NoResultAndInvalidInputGiveCode8) {
    EXPECT_EQ(reverse(91.0, 0.0)->code(), kTPGeocoderErrorCodeNoResult);
    EXPECT_EQ(forward("")->code(), kTPGeocoderErrorCodeNoResult);
    EXPECT_EQ(forward("Qxzvbnnmtrew")->code(), kTPGeocoderErrorCodeNoResult);
    auto none = std::make_shared<Answer>();
    geocoder->reverseGeocodeLocation(nullptr, recorder(none));
    EXPECT_EQ(wait(none)->code(), kTPGeocoderErrorCodeNoResult);
    auto empty = std::make_shared<Answer>();
    geocoder->geocodeAddressDictionary(TPDictionary::create(), recorder(empty));
    EXPECT_EQ(wait(empty)->code(), kTPGeocoderErrorCodeNoResult);
}

TEST_F(GeocoderDataTest, ForwardGeocodesNamesAndAddresses) {
    // The most populous Springfield of the country comes first.
    auto springfield = forward("Springfield, USA");
    ASSERT_FALSE(springfield->error);
    // Many places share the name; at most five are offered.
    ASSERT_EQ(springfield->placemarks.size(), 5u);
    // Asks the service for up to 50 places, well beyond the geocoder's five, so the most populous
    // one is found independently of the geocoder's own limit and order.
    auto direct = service->forwardGeocode("Springfield, USA", 50, nullptr);
    ASSERT_FALSE(direct.results.empty());
    uint32_t best = 0;
    KRTCoordinate bestAt;
    for (const auto& item : direct.results)
        if (item->population() > best) best = item->population(), bestAt = item->coordinate();
    // Exact equality is intended: the coordinate has to pass from the service's item to the
    // placemark unchanged.
    EXPECT_EQ(springfield->placemarks[0]->location()->coordinate().latitude, bestAt.latitude);
    EXPECT_EQ(springfield->placemarks[0]->location()->coordinate().longitude, bestAt.longitude);
    for (const auto& p : springfield->placemarks) {
        EXPECT_EQ(str(p->locality()), "Springfield");
        EXPECT_EQ(str(p->ISOcountryCode()), "US");
    }

    // The same city must be found whatever the letter case, with or without the umlaut, and with a
    // country appended.
    for (const char* text : {"zurich", "Zürich, Switzerland", "ZURICH"}) {
        SCOPED_TRACE(text);
        auto answer = forward(text);
        ASSERT_FALSE(answer->error);
        EXPECT_EQ(str(answer->placemarks[0]->locality()), "Zürich");
        EXPECT_EQ(str(answer->placemarks[0]->ISOcountryCode()), "CH");
    }

    auto dictionary = TPDictionary::create();
    dictionary->set("City", TPStr("Paris"));
    dictionary->set("Country", TPStr("France"));
    auto byDictionary = std::make_shared<Answer>();
    geocoder->geocodeAddressDictionary(dictionary, recorder(byDictionary));
    ASSERT_FALSE(wait(byDictionary)->error);
    EXPECT_EQ(str(byDictionary->placemarks[0]->ISOcountryCode()), "FR");
}

// With the data open, a request made on the main thread is looked up and
// answered there, yet never inside the call; a cancel still wins over the
// pending lookup, and a request from another thread is answered on main too.
TEST_F(GeocoderDataTest, RequestsAreAnsweredOnTheMainThreadNeverInsideTheCall) {
    // Stands before the first request because the cases below are about a service whose data is
    // already open.
    ASSERT_TRUE(service->gazetteer());
    auto first = std::make_shared<Answer>();
    geocoder->reverseGeocodeLocation(at(48.8584, 2.2945), recorder(first));
    // The test is itself on the main thread and has not turned the loop, so a call recorded by now
    // could only have been made inside reverseGeocodeLocation.
    EXPECT_FALSE(first->called);
    ASSERT_FALSE(wait(first)->error);
    EXPECT_EQ(str(first->placemarks[0]->locality()), "Paris");

    auto cancelled = std::make_shared<Answer>();
    // Request and cancel follow each other without a turn of the loop, so the cancel arrives while
    // the lookup is still pending.
    geocoder->reverseGeocodeLocation(at(48.8584, 2.2945), recorder(cancelled));
    geocoder->cancelGeocode();
    EXPECT_EQ(wait(cancelled)->code(), kTPGeocoderErrorCodeCanceled);
    // Gives the abandoned lookup time to deliver a second answer, which would raise the count to
    // 2.
    runFor(0.1);
    EXPECT_EQ(cancelled->calls, 1);

    // The handler may make the next request at once.
    auto chained = std::make_shared<Answer>();
    auto outer = std::make_shared<Answer>();
    // The handler captures this copy and so shares ownership of the geocoder; the fixture's member
    // could only be reached through `this`.
    TPGeocoderRef g = geocoder;
    geocoder->geocodeAddressString("Lyon", [outer, chained, g](const TPPlacemarks& p, const TPErrorRef& e) {
        recorder(outer)(p, e);
        // Works only because the geocoder has stopped being busy before it calls the handler.
        // Otherwise this request would be dropped and the wait for `chained` below would time out.
        g->reverseGeocodeLocation(at(45.764, 4.8357), recorder(chained));
        EXPECT_FALSE(chained->called);
    });
    ASSERT_FALSE(wait(outer)->error);
    ASSERT_FALSE(wait(chained)->error);
    EXPECT_EQ(str(chained->placemarks[0]->locality()), "Lyon");

    auto fromAnotherThread = std::make_shared<Answer>();
    // join() blocks the main thread without turning its loop, so this would hang if the call
    // waited for the main thread; it has to post its work and return.
    std::thread([&] { geocoder->reverseGeocodeLocation(at(48.8584, 2.2945), recorder(fromAnotherThread)); }).join();
    ASSERT_FALSE(wait(fromAnotherThread)->error);
    EXPECT_EQ(fromAnotherThread->calls, 1);
}

TEST_F(GeocoderDataTest, PreferredLocalesChooseTheLanguage) {
    auto answer = std::make_shared<Answer>();
    // "de_DE" becomes the language "de-DE", and the country then reads "Frankreich" and not
    // "France". A heading of -1 means none.
    geocoder->_reverseGeocodeLocation(at(48.8584, 2.2945), {"de_DE"}, -1.0, false, recorder(answer));
    ASSERT_FALSE(wait(answer)->error);
    EXPECT_EQ(str(answer->placemarks[0]->country()), "Frankreich");
}

// Each outcome lists results, refined results and an error. Refined results count when the first
// list is empty, and items with an impossible coordinate are passed over: {latitude 95, Lyon}
// gives Lyon, while latitude 95 alone gives code 8. An error becomes 8 only if both domain and
// number match: -8 of the service's domain gives 8, but -3 of that domain, or -8 of another, gives
// 2.
TEST_F(GeocoderTest, ServiceOutcomesMapToCodes) {
    auto service = useScriptedService();
    KRTMapItemRef paris = placeItem("Paris", 48.85, 2.35), lyon = placeItem("Lyon", 45.76, 4.84);
    KRTMapItemRef unusable = placeItem("Nowhere", 95.0, 0.0);
    struct Case {
        const char* what;
        KRTMapServiceTicket::Outcome outcome;
        long code;
        const char* firstCity;
    } cases[] = {
        {"results", {{paris}, {lyon}, nullptr}, 0, "Paris"},
        {"only refined results", {{}, {lyon}, nullptr}, 0, "Lyon"},
        {"two empty arrays", {{}, {}, nullptr}, kTPGeocoderErrorCodeNoResult, nullptr},
        {"no usable item", {{unusable}, {}, nullptr}, kTPGeocoderErrorCodeNoResult, nullptr},
        {"unusable items skipped", {{unusable, lyon}, {}, nullptr}, 0, "Lyon"},
        {"no-result error", {{}, {}, TPError::create(KRTErrorDomain, -8)}, kTPGeocoderErrorCodeNoResult, nullptr},
        {"other service error", {{}, {}, TPError::create(KRTErrorDomain, -3)}, kTPGeocoderErrorCodeNetwork, nullptr},
        {"-8 of another domain", {{}, {}, TPError::create("Elsewhere", -8)}, kTPGeocoderErrorCodeNetwork, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service->setOutcome(c.outcome);
        // Created anew for each case, so a message logged by an earlier case cannot satisfy the
        // check below.
        TPLogCapture log;
        auto answer = forward("anything");
        EXPECT_EQ(answer->code(), c.code);
        if (c.firstCity) {
            ASSERT_FALSE(answer->placemarks.empty());
            EXPECT_EQ(str(answer->placemarks[0]->locality()), c.firstCity);
        }
        if (c.outcome.error) {
            // The log is the one place the service's own error shows up; the client gets just the
            // mapped code.
            EXPECT_TRUE(log.contains("Geocode error: " + c.outcome.error->description()));
        }
        // The plain handler of reverse requests maps the same outcomes alike.
        auto reversed = reverse(10.0, 10.0);
        EXPECT_EQ(reversed->code(), c.code);
    }
    EXPECT_EQ(service->lastMaxResults, kTPGeocoderMaxForwardResults);
}

TEST_F(GeocoderTest, InvalidInputNeverReachesTheService) {
    auto service = useScriptedService();
    // Latitude -180 is out of range, so the region is invalid although the address text given with
    // it is fine.
    TPRegionRef invalidCentre = TPCircularRegion::initWithCenter({-180.0, -180.0}, 100.0, TPStr("bad"));
    auto answers = std::vector<std::shared_ptr<Answer>>{};
    // Returns the new pointer by value, so it stays good when a later call makes the vector
    // reallocate.
    auto add = [&] { return answers.emplace_back(std::make_shared<Answer>()); };
    // The five requests are made without waiting in between. All of them are answered, which shows
    // that refused input does not leave the geocoder busy.
    geocoder->reverseGeocodeLocation(at(91.0, 0.0), recorder(add()));
    geocoder->reverseGeocodeLocation(TPLocation::initWithLatitude(NAN, 0.0), recorder(add()));
    geocoder->geocodeAddressString("", recorder(add()));
    geocoder->geocodeAddressString("Paris", invalidCentre, recorder(add()));
    geocoder->geocodeAddressDictionary(nullptr, recorder(add()));
    for (auto& a : answers) EXPECT_EQ(wait(a)->code(), kTPGeocoderErrorCodeNoResult);
    // Counts tickets made, not lookups run: bad input has to be refused before the service is
    // asked for a ticket at all.
    EXPECT_EQ(service->ticketsMade.load(), 0);
}

// An invalid request answers its own handler, even when a valid request is
// queued right behind it.
TEST_F(GeocoderTest, InvalidRequestFollowedAtOnceByAValidOne) {
    auto service = useScriptedService();
    service->setOutcome({{placeItem("Paris", 48.85, 2.35)}, {}, nullptr});
    auto invalid = std::make_shared<Answer>(), valid = std::make_shared<Answer>();
    // If the refused request occupied the geocoder until its answer was delivered, the next line
    // would be dropped. Each handler must also get its own answer, code 8 for the first and Paris
    // for the second.
    geocoder->reverseGeocodeLocation(at(91.0, 0.0), recorder(invalid));
    geocoder->reverseGeocodeLocation(at(48.85, 2.35), recorder(valid));
    EXPECT_EQ(wait(invalid)->code(), kTPGeocoderErrorCodeNoResult);
    ASSERT_FALSE(wait(valid)->error);
    EXPECT_EQ(str(valid->placemarks[0]->locality()), "Paris");
    runFor(0.1);
    EXPECT_EQ(invalid->calls, 1);
    EXPECT_EQ(valid->calls, 1);
}

TEST_F(GeocoderTest, LocalResultsOnlyAnswersCode2WithoutAskingTheService) {
    auto service = useScriptedService();
    auto answer = std::make_shared<Answer>();
    geocoder->reverseGeocodeLocation(at(48.85, 2.35), true, recorder(answer));
    EXPECT_EQ(wait(answer)->code(), kTPGeocoderErrorCodeNetwork);
    EXPECT_EQ(service->ticketsMade.load(), 1);  // made, never submitted
    // Keeps the loop turning after the answer, so a ticket submitted by mistake would get to run
    // its lookup and be counted.
    runFor(0.1);
    EXPECT_EQ(service->resolved.load(), 0);
    EXPECT_FALSE(geocoder->isGeocoding());
}

TEST_F(GeocoderTest, HeadingOutsideACircleIsSentAsNone) {
    auto service = useScriptedService();
    service->setOutcome({{placeItem("Paris", 48.85, 2.35)}, {}, nullptr});
    struct Case {
        // The accepted range is half open: 0 and 359.9 go through unchanged, 360 does not. NAN
        // fails every range comparison and has to end up as -1 too.
        double given, sent;
    } cases[] = {{-5.0, -1.0}, {360.0, -1.0}, {400.0, -1.0}, {NAN, -1.0}, {0.0, 0.0}, {359.9, 359.9}, {90.0, 90.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        auto answer = std::make_shared<Answer>();
        geocoder->reverseGeocodeLocation(at(48.85, 2.35), c.given, recorder(answer));
        wait(answer);
        EXPECT_EQ(service->reverseLocations.back()->heading(), c.sent);
    }
}

TEST_F(GeocoderTest, CancelWhileBusyGivesCode10AndTheLateResultIsIgnored) {
    auto service = useScriptedService();
    service->setOutcome({{placeItem("Paris", 48.85, 2.35)}, {}, nullptr});
    // Set before the request, since the resolver reads it as soon as the lookup starts.
    service->hold = true;
    auto answer = std::make_shared<Answer>();
    geocoder->reverseGeocodeLocation(at(48.85, 2.35), recorder(answer));
    // The ticket is submitted on the main thread; wait until its lookup runs.
    ASSERT_TRUE(runUntil([&] { return service->resolved.load() == 1; }));
    EXPECT_TRUE(geocoder->isGeocoding());
    // The lookup is blocked on another thread at this point, so the cancel has to answer the
    // client without waiting for it.
    geocoder->cancelGeocode();
    EXPECT_EQ(wait(answer)->code(), kTPGeocoderErrorCodeCanceled);
    EXPECT_FALSE(geocoder->isGeocoding());
    service->release.signal();  // the lookup finishes after the cancel
    runFor(0.2);
    EXPECT_EQ(answer->calls, 1);

    // Cancelling an idle geocoder does nothing, and it takes requests again.
    geocoder->cancelGeocode();
    // Without this the next lookup would wait for a second signal that no one sends.
    service->hold = false;
    auto next = reverse(48.85, 2.35);
    EXPECT_FALSE(next->error);
    EXPECT_EQ(answer->calls, 1);
}

TEST_F(GeocoderTest, AnswersForAnotherTicketAreIgnored) {
    auto service = useScriptedService();
    service->setOutcome({{placeItem("Paris", 48.85, 2.35)}, {}, nullptr});
    service->hold = true;
    auto answer = std::make_shared<Answer>();
    geocoder->reverseGeocodeLocation(at(48.85, 2.35), recorder(answer));
    ASSERT_TRUE(runUntil([&] { return service->resolved.load() == 1; }));
    // Has no resolver and is never submitted; it serves purely as a ticket that is not the one in
    // flight.
    auto stranger = KRTMapServiceTicket::ticketWithResolver(nullptr);
    geocoder->_ticketDidReturnKrtMapItems(stranger, {placeItem("Lyon", 45.76, 4.84)});
    geocoder->_ticketDidReturnError(stranger, TPError::create(KRTErrorDomain, -3));
    // A null ticket has to count as a stranger too, and must not end the request.
    geocoder->_ticketDidReturnError(nullptr, nullptr);
    runFor(0.1);
    EXPECT_FALSE(answer->called);
    // The strangers must not clear the busy state either, or the real answer released next would
    // find no request to complete.
    EXPECT_TRUE(geocoder->isGeocoding());
    service->release.signal();
    ASSERT_FALSE(wait(answer)->error);
    EXPECT_EQ(str(answer->placemarks[0]->locality()), "Paris");
}

TEST_F(GeocoderTest, ASecondRequestWhileBusyIsDroppedSilently) {
    auto service = useScriptedService();
    service->setOutcome({{placeItem("Paris", 48.85, 2.35)}, {}, nullptr});
    service->hold = true;
    auto first = std::make_shared<Answer>(), second = std::make_shared<Answer>(), third = std::make_shared<Answer>();
    geocoder->reverseGeocodeLocation(at(48.85, 2.35), recorder(first));
    ASSERT_TRUE(runUntil([&] { return service->resolved.load() == 1; }));
    geocoder->geocodeAddressString("Lyon", recorder(second));
    // Being busy is tested before the input is, so this handler does not even get code 8.
    geocoder->reverseGeocodeLocation(at(91.0, 0.0), recorder(third));  // even invalid input is dropped
    service->release.signal();
    ASSERT_FALSE(wait(first)->error);
    EXPECT_EQ(str(first->placemarks[0]->locality()), "Paris");
    runFor(0.2);
    EXPECT_FALSE(second->called);
    EXPECT_FALSE(third->called);
    // Only the first request got as far as a ticket; the one for "Lyon" was dropped before the
    // service heard of it.
    EXPECT_EQ(service->ticketsMade.load(), 1);
    EXPECT_TRUE(service->forwardTexts.empty());
}

TEST_F(GeocoderTest, ForwardRequestHints) {
    auto service = useScriptedService();
    service->setOutcome({{placeItem("Paris", 48.85, 2.35)}, {}, nullptr});
    TPRegionRef region = TPCircularRegion::initWithCenter({48.85, 2.35}, 10000.0, TPStr("near"));
    auto answer = std::make_shared<Answer>();
    // The empty locale has no language part and is left out, so three locales become two languages
    // with their order kept.
    geocoder->_geocodeAddressString("Paris", region, {"fr_FR", "", "zh_Hant_TW"}, recorder(answer));
    wait(answer);
    ASSERT_TRUE(service->lastTraits);
    EXPECT_EQ(service->lastMaxResults, 5u);
    EXPECT_EQ(service->lastTraits->deviceDisplayLanguages(), (std::vector<std::string>{"fr-FR", "zh-Hant-TW"}));
    // No daemon in this test: no device location.
    EXPECT_FALSE(service->lastTraits->deviceLocation());
    KRTMapRegionRef box = service->lastTraits->mapRegion();
    ASSERT_TRUE(box && box->isComplete());
    double lat, lon;
    // The expected edges come from the same function with the same arguments, which is why exact
    // equality can be asked for; bearing 180 gives the southern edge, 270 the western.
    TPCommonDestinationCoordinate(48.85, 2.35, 180.0, 10000.0, &lat, &lon);
    EXPECT_EQ(box->southLat(), lat);
    TPCommonDestinationCoordinate(48.85, 2.35, 270.0, 10000.0, &lat, &lon);
    EXPECT_EQ(box->westLng(), lon);
    TPCommonDestinationCoordinate(48.85, 2.35, 0.0, 10000.0, &lat, &lon);
    EXPECT_EQ(box->northLat(), lat);
    TPCommonDestinationCoordinate(48.85, 2.35, 90.0, 10000.0, &lat, &lon);
    EXPECT_EQ(box->eastLng(), lon);
    // An independent check of the scale: one degree spans about 111319.49 m on the sphere used, so
    // the 20000 m from south to north come to about 0.1797 degrees.
    EXPECT_NEAR(box->northLat() - box->southLat(), 2 * 10000.0 / 111319.49, 1e-4);

    // Dictionaries go without traits.
    auto d = TPDictionary::create();
    d->set("City", TPStr("Paris"));
    auto byDictionary = std::make_shared<Answer>();
    geocoder->geocodeAddressDictionary(d, recorder(byDictionary));
    wait(byDictionary);
    EXPECT_EQ(service->dictionaryRequests, 1);
    EXPECT_EQ(service->lastMaxResults, 5u);
    EXPECT_FALSE(service->lastTraits);
}

// The hint is asked for with the process's own identity (here: no process
// defaults, so the executable), and the daemon's fix reaches the service
// coarsened to the kilometre grid.
TEST_F(GeocoderTest, DeviceLocationHintAsksWithTheProcessIdentity) {
    // Ports cached by earlier tests would bypass this test's daemon. The clearing after the inner
    // scope likewise drops what was cached for this daemon once it is gone.
    TPServicePortCacheClear();
    {
        TPFakeDaemon daemon;
        ASSERT_TRUE(daemon.listening());
        daemon.answer(kTPRpcGetLocation, [](const TPMigRequest& r, TPMigReplyOutputs& out) -> int32_t {
            if (r.stringAt(0).empty() && r.stringAt(1).empty()) return 1;  // refuses a caller with no identity
            // Starts from the invalid record, so the fix carries just the coordinate and accuracy
            // set below.
            TPClientLocation fix = kTPClientLocationInvalid;
            fix.coordinate = {48.85661, 2.35222};
            fix.horizontalAccuracy = 5.0;
            // The reply takes the record as raw bytes, so it is copied in whole.
            std::memcpy(out.location.data(), &fix, sizeof fix);
            return 0;
        });
        auto service = useScriptedService();
        service->setOutcome({{placeItem("Paris", 48.85, 2.35)}, {}, nullptr});
        ASSERT_FALSE(forward("Paris")->error);
        ASSERT_TRUE(service->lastTraits && service->lastTraits->deviceLocation());
        KRTLocationRef hint = service->lastTraits->deviceLocation();
        // The daemon's 5 m must be widened to at least the diagonal of a grid cell, 1000 m times
        // the square root of 2.
        EXPECT_GE(hint->horizontalAccuracy(), 1414.2135623730951);
        // The tolerances leave room for snapping to the grid: here 0.01 degrees of latitude is
        // about 1.1 km, and 0.02 degrees of longitude about 1.5 km.
        EXPECT_NEAR(hint->coordinate().latitude, 48.85661, 0.01);
        EXPECT_NEAR(hint->coordinate().longitude, 2.35222, 0.02);
        std::string identifier, path;
        TPGeocoder::_deviceLocationHintIdentity(identifier, path);
        EXPECT_FALSE(path.empty());
        EXPECT_EQ(daemon.last().request.stringAt(1), path);
        // A fresh answer is reused: the next request asks the daemon nothing.
        size_t asked = daemon.requestCount();
        ASSERT_FALSE(forward("Paris")->error);
        EXPECT_TRUE(service->lastTraits->deviceLocation());
        // The hint is present again although the daemon got no further request, so it came from
        // the stored answer, which is well within its 10 seconds.
        EXPECT_EQ(daemon.requestCount(), asked);
    }
    TPServicePortCacheClear();
}

// A daemon that takes the hint request and never answers costs a forward
// request no more than the hint's time-out: the answer comes while the
// daemon still holds the call, and a second request meanwhile works too.
TEST_F(GeocoderTest, AStuckDaemonDoesNotHoldUpForwardRequests) {
    TPServicePortCacheClear();
    {
        TPFakeDaemon daemon;
        ASSERT_TRUE(daemon.listening());
        // Shared with the handler, which runs apart from the test body and may still use both
        // objects after the test's own pointers are gone.
        auto release = std::make_shared<TPDispatchSemaphore>(0);
        auto holding = std::make_shared<std::atomic<bool>>(true);
        daemon.answer(kTPRpcGetLocation, [release, holding](const TPMigRequest&, TPMigReplyOutputs&) -> int32_t {
            // Longer than the 20 s a test waits for an answer, so a request that really depended
            // on the daemon would time out and fail.
            release->wait(60.0);
            holding->store(false);
            return 1;
        });
        auto service = useScriptedService();
        service->setOutcome({{placeItem("Paris", 48.85, 2.35)}, {}, nullptr});
        // The second pass starts while the daemon still holds the earlier call, and must get
        // through just the same.
        for (int i = 0; i < 2; ++i) {
            auto answer = forward("Paris");
            EXPECT_FALSE(answer->error);
            // Still true means the handler has not left its wait, so the answer just received
            // cannot have depended on the daemon's reply.
            EXPECT_TRUE(holding->load()) << "the request waited for the daemon";
            EXPECT_FALSE(service->lastTraits->deviceLocation());
        }
        // Signalled while the daemon still exists, so its handler need not sit out the 60 seconds.
        release->signal();
    }
    TPServicePortCacheClear();
}

TEST(TPGeocoderHelpers, DeviceLocationHintIsNeverFinerThanTheKilometreGrid) {
    struct Case {
        double lat, lon, accuracy;
    } cases[] = {{48.858412, 2.294513, 5.0}, {-33.8568, 151.2153, 65.0}, {0.0004, -0.0004, -1.0},
                 {47.3769, 8.5417, 5000.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lat) + "," + std::to_string(c.lon));
        TPClientLocation fix = TPLocation::initWithCoordinate({c.lat, c.lon}, 10.0, c.accuracy, 3.0, TPDate::now())->clientLocation();
        KRTLocationRef hint = TPGeocoder::_deviceLocationHintFromClientLocation(fix);
        ASSERT_TRUE(hint);
        EXPECT_GE(hint->horizontalAccuracy(), 1414.2135623730951);
        double lat = c.lat, lon = c.lon;
        // Only fixes finer than the cell diagonal are moved to the grid. The accuracy of -1 counts
        // as finer and is snapped too; the 5000 m fix is already coarse enough and keeps its
        // coordinate.
        if (c.accuracy < 1414.2135623730951) TPCommonSnapCoordinate(&lat, &lon, 1000.0);
        EXPECT_EQ(hint->coordinate().latitude, lat);
        EXPECT_EQ(hint->coordinate().longitude, lon);
    }
}

TEST(TPGeocoderHelpers, ServiceLocationFromARecord) {
    TPClientLocation r = TPLocation::initWithCoordinate({1.5, 2.5}, -12.9, 7.0, 4.0, 3.0, 2.0, TPDate::create(5e8))->clientLocation();
    // Set on the record by hand, after the location has been turned into one, to see a known frame
    // carried over.
    r.referenceFrame = 2;
    KRTLocationRef l = KRTLocationInitWithTPClientLocation(&r);
    EXPECT_EQ(l->coordinate().latitude, 1.5);
    EXPECT_EQ(l->altitude(), -12);  // toward zero
    EXPECT_EQ(l->horizontalAccuracy(), 7.0);
    EXPECT_EQ(l->verticalAccuracy(), 4.0);
    EXPECT_EQ(l->course(), 3.0);
    EXPECT_EQ(l->speed(), 2.0);
    EXPECT_EQ(l->timestamp(), 5e8);
    EXPECT_EQ(l->referenceFrame(), 2);
    // Unknown speed, a course outside the circle and an unknown frame are left out.
    r.speed = -1.0;
    // 360 lies just outside the half-open circle and is treated as unknown, the same bound as for
    // headings.
    r.course = 360.0;
    r.referenceFrame = 9;
    l = KRTLocationInitWithTPClientLocation(&r);
    EXPECT_EQ(l->speed(), -1.0);
    EXPECT_EQ(l->course(), -1.0);
    EXPECT_EQ(l->referenceFrame(), 0);
    EXPECT_FALSE(KRTLocationInitWithTPClientLocation(nullptr));
}

TEST(TPGeocoderHelpers, DestinationCoordinate) {
    // The arc of one degree on the sphere, about 111319.49 m, so the expected results are whole
    // degrees. Starting at longitude 179.5 and going east gives 180.5 and not -179.5.
    const double oneDegree = 6378137.0 * M_PI / 180.0;
    struct Case {
        double lat, lon, bearing, distance, outLat, outLon;
    } cases[] = {
        {0, 0, 0, oneDegree, 1, 0},      {0, 0, 90, oneDegree, 0, 1},  {0, 0, 180, oneDegree, -1, 0},
        {0, 0, 270, oneDegree, 0, -1},   {0, 179.5, 90, oneDegree, 0, 180.5},  // not normalised
        {10, 20, 45, 0, 10, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bearing));
        // Starting from NAN makes the comparisons fail if the function leaves an output unwritten.
        double lat = NAN, lon = NAN;
        TPCommonDestinationCoordinate(c.lat, c.lon, c.bearing, c.distance, &lat, &lon);
        EXPECT_NEAR(lat, c.outLat, 1e-9);
        EXPECT_NEAR(lon, c.outLon, 1e-9);
    }
}

TEST(TPGeocoderHelpers, CanonicalLanguageIdentifiers) {
    struct Case {
        // Letter case is normalised ("EN-us" gives "en-US"), a numeric region is kept, and
        // encoding and modifier are cut off. "C" and "1x_US" have no usable language part and give
        // an empty string, which callers take as no language.
        const char *in, *out;
    } cases[] = {{"fr_FR", "fr-FR"}, {"de", "de"},         {"EN-us", "en-US"},     {"zh_Hant_TW", "zh-Hant-TW"},
                 {"de_DE.UTF-8@euro", "de-DE"}, {"es_419", "es-419"}, {"", ""}, {"C", ""}, {"1x_US", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(TPGeocoder::_canonicalLanguageIdentifier(c.in), c.out);
    }
}
