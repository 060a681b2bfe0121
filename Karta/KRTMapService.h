// KRTMapService: offline geocoding against the gazetteer (KRTGazetteer).
//
// A request is a ticket: made by the service, submitted once, answered once.
//   submitWithHandler / submitWithRefinedHandler return at once; the lookup
//   runs later and the handler is called where it ran, exactly once, unless
//   the ticket is cancelled first. Where: on a serial queue of the ticket's
//   own; or, when its submitter asked with setAnswersOnMainQueue and the
//   ticket is quick (the service's own once its data is open: a lookup reads
//   mapped memory for microseconds and waits for nothing), as a block of the
//   main queue, so that an answer wanted on the main thread costs no
//   hand-off between threads.
//   cancel() may be called from any thread. When it returns, the handler has
//   either finished or will never be called (a handler already running holds
//   the ticket's delivery lock, so cancel() waits for it; do not wait inside
//   the handler for a thread that may be calling cancel()).
//   A second submit, or a submit after cancel, is ignored.
//
// Results. Reverse: any valid point gets an answer. On land (the country
// borders of the data), the place of that country that best covers the point
// among the 16 nearest within kKRTReverseMaxMeters, "best" being the smallest
// distance relative to the place's extent (KRTPlaceRadiusMeters); off the
// land, a place within 25 km. A borough or quarter of a much larger city of
// the same area is answered with the city as "City" and itself as
// "SubLocality"; city districts are never results, the nearest one becomes the
// area of interest and the sub-locality. The zone is the place's (the one
// whose boundary holds it, checked against its country). With no place: the country ("Country", "CountryCode",
// the zone whose boundary holds the point) or the sea ("Ocean", the country
// whose waters it is, the nautical zone).
// Forward: the first comma-separated part names the place (by any name the
// data knows: native, historic, other languages); every later part must
// qualify it, read every way it can be: a first-level area (name in the
// languages the data has, code, postal or ISO 3166-2 abbreviation: "IL",
// "ON", "NSW", "RJ", "Bayern"), a second-level area or a country (name in
// any language, alias or ISO code). Numbers in the later parts are
// postal codes and ignored. At most maxResults, the most populous first, or
// with a device location or map region in the traits the nearest first (ties
// by population). When the text names no place (a street, a building), the
// place it goes on to name is a less precise answer, in the refined results
// ("10 Downing Street, London", "Eiffel Tower Paris"). Names are matched
// whole: the start of a name is no answer.
//
// Thread rule: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Karta/KRTMapItem.h"
#include "Karta/KRTTypes.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Value/TPError.h"
#include "System/Value/TPValue.h"

class TPDispatchQueue;
namespace karta {
class Gazetteer;
}

// The domain of the service's errors.
extern const std::string KRTErrorDomain;
enum KRTErrorCode : long {
    KRTErrorCodeUnknown = -1,
    KRTErrorCodeInvalidRequest = -2,       // a request the service cannot read
    KRTErrorCodeServiceUnavailable = -3,   // no usable gazetteer (user info "KRTErrorReason")
    KRTErrorCodeNoResult = -8,
};

inline constexpr double kKRTReverseMaxMeters = 100000.0;
// The extent of a place: sqrt(population / (π · 4000 per km²)), between 1 km
// and 30 km. Also the half size of an item's fence box.
double KRTPlaceRadiusMeters(uint32_t population);

using KRTMapItems = std::vector<KRTMapItemRef>;
using KRTTicketHandler = std::function<void(const KRTMapItems& items, const TPErrorRef& error)>;
using KRTRefinedTicketHandler =
    std::function<void(const KRTMapItems& results, const KRTMapItems& refinedResults, const TPErrorRef& error)>;
// Called with true when a request starts using the network and false when it
// stops; the offline service never calls it.
using KRTNetworkActivity = std::function<void(bool active)>;

class KRTMapServiceTicket;
class KRTMapService;
using KRTMapServiceTicketRef = std::shared_ptr<KRTMapServiceTicket>;
using KRTMapServiceRef = std::shared_ptr<KRTMapService>;

class KRTMapServiceTicket final : public TPObject {
public:
    // What a ticket answers: two arrays, or an error.
    struct Outcome {
        KRTMapItems results;
        KRTMapItems refinedResults;
        TPErrorRef error;
    };
    // A ticket whose answer is computed by `resolve` (the service's own
    // tickets, and stand-in services in tests). With `quick`, `resolve` must
    // be short and never wait: it may run on the main thread (see above).
    static KRTMapServiceTicketRef ticketWithResolver(std::function<Outcome()> resolve, bool quick = false);

    // The plain handler receives the results, or when they are empty the
    // refined results; with neither, a no-result error.
    void submitWithHandler(KRTTicketHandler handler, KRTNetworkActivity networkActivity);
    void submitWithRefinedHandler(KRTRefinedTicketHandler handler, KRTNetworkActivity networkActivity);
    void cancel();
    bool isCancelled() const;
    // Before submitting: look up on the main queue when quick (see above).
    // Only for a submitter that never blocks the main thread waiting for
    // the answer.
    void setAnswersOnMainQueue(bool onMainQueue);

    std::string className() const override { return "KRTMapServiceTicket"; }

    struct Token {};
    KRTMapServiceTicket(Token, std::function<Outcome()> resolve, bool quick);

private:
    void submit(std::function<void(const Outcome&)> deliver);

    const std::function<Outcome()> resolve_;
    const bool quick_;
    mutable std::recursive_mutex mutex_;  // held while the handler runs
    bool submitted_ = false;
    bool cancelled_ = false;
    bool onMainQueue_ = false;
};

class KRTMapService : public TPObject {
public:
    // The process-wide service over Gazetteer::defaultPath(), opened on the
    // first request (and again on later ones while it cannot be opened).
    static KRTMapServiceRef sharedService();
    // Replaces what sharedService() returns (null: back to the default);
    // for tests that stand in for the service.
    static void setSharedServiceForTesting(KRTMapServiceRef service);
    // A service over the file at `path`, opened on first use.
    static KRTMapServiceRef serviceWithGazetteerAtPath(std::string path);

    // A fresh, mutable traits object for one request.
    virtual KRTMapServiceTraitsRef defaultTraits();

    virtual KRTMapServiceTicketRef _tp_ticketForReverseGeocodeLocation(const KRTLocationRef& location,
                                                                       const KRTMapServiceTraitsRef& traits);
    virtual KRTMapServiceTicketRef _tp_ticketForForwardGeocodeString(const std::string& text, size_t maxResults,
                                                                     const KRTMapServiceTraitsRef& traits);
    // Keys "City" (required), "State", "Country", "CountryCode"; string values.
    virtual KRTMapServiceTicketRef _tp_ticketForForwardGeocodeAddressDictionary(
        const TPDictionaryRef& dictionary, size_t maxResults, const KRTMapServiceTraitsRef& traits);

    // Synchronous forms of the look-ups the tickets run (tools, benchmarks).
    KRTMapServiceTicket::Outcome reverseGeocode(KRTCoordinate coordinate, const KRTMapServiceTraitsRef& traits);
    KRTMapServiceTicket::Outcome forwardGeocode(const std::string& text, size_t maxResults,
                                                const KRTMapServiceTraitsRef& traits);
    // The gazetteer, opened now if need be; null with `errorOut` set when it
    // cannot be used.
    std::shared_ptr<const karta::Gazetteer> gazetteer(std::string* errorOut = nullptr);

    std::string className() const override { return "KRTMapService"; }

    struct Token {};
    KRTMapService(Token, std::string path);
    ~KRTMapService() override;

private:
    struct Query;
    // Whether the data is open already: then its tickets are quick (the
    // first one maps and checks the file, which takes milliseconds).
    bool isOpen();
    KRTMapServiceTicket::Outcome forward(const Query& query, size_t maxResults, const KRTMapServiceTraitsRef& traits);

    const std::string path_;
    TPStdMutex mutex_;
    std::shared_ptr<const karta::Gazetteer> gazetteer_ TP_GUARDED_BY(mutex_);
};
