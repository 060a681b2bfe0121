// TPGeocoder: turns a location into addresses (reverse geocoding) and an
// address string or dictionary into places (forward geocoding), through the
// map service (Karta). The geocoder does no lookup itself; its job is the
// request life cycle:
//  - one request at a time: a request made while another is in flight is
//    dropped and its handler is never called;
//  - all bookkeeping (the handler, the ticket in flight) runs serialised with
//    a private serial queue labelled "TPGeocoder" (on the calling thread
//    when the queue is idle: no task on it ever waits);
//  - tickets are submitted on the main thread (at once when the request is
//    made there), where the service's quick tickets also look up and answer,
//    and every completion handler runs on the main thread (the main run loop
//    must be running): a request made on the main thread costs no hand-off
//    between threads;
//  - a forward request asks the daemon for the device's last location as a
//    ranking hint, with the process's own identity, off the queue and for at
//    most kTPGeocoderDeviceLocationHintTimeout; an answer is reused for
//    kTPGeocoderDeviceLocationHintMaxAge;
//  - the service's outcomes map onto kTPErrorDomain codes 2 (service error,
//    or local results only), 8 (no result, bad input) and 10 (cancelled);
//    the service's own error is only logged.
//
// Thread rule: every public member may be called from any thread and returns
// at once. A geocoder keeps itself alive while a request of it is under way.
#pragma once

#include "System/Base/TPExport.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/TPClientTypes.h"
#include "Framework/Terrapos/TPLocation.h"
#include "Framework/Terrapos/TPPlacemark.h"
#include "Framework/Terrapos/TPRegion.h"
#include "Karta/KRTMapService.h"
#include "System/Value/TPError.h"
#include "System/Value/TPValue.h"

class TPDispatchQueue;

// Error codes the geocoder delivers (domain kTPErrorDomain, no user info).
enum : long {
    kTPGeocoderErrorCodeNetwork = 2,         // the service failed, or local results only were asked for
    kTPGeocoderErrorCodeNoResult = 8,        // bad or missing input, or nothing usable found
    kTPGeocoderErrorCodeCanceled = 10,       // cancelGeocode() ended the request
};

// The maximum number of places a forward request asks for.
inline constexpr size_t kTPGeocoderMaxForwardResults = 5;
// The grid, in metres, the device-location hint of forward requests is
// coarsened to.
inline constexpr double kTPGeocoderDeviceLocationResolution = 1000.0;
// How long a forward request waits for the device-location hint, in seconds;
// a daemon that does not answer by then costs the request no more than this.
inline constexpr double kTPGeocoderDeviceLocationHintTimeout = 0.5;
// How long an answer to the hint (a fix, or none) is reused, in seconds.
inline constexpr double kTPGeocoderDeviceLocationHintMaxAge = 10.0;

using TPPlacemarks = std::vector<TPPlacemarkRef>;
// Called on the main thread with a non-empty list and no error, or an empty
// list ("no array") and an error.
using TPGeocodeCompletionHandler = std::function<void(const TPPlacemarks& placemarks, const TPErrorRef& error)>;

// The private companion. Its fields are read and written only by tasks on
// _queue; isGeocoding() reads _busy, which mirrors "_ticket is set, or a
// forward request waits for its hint".
class TPGeocoderInternal {
public:
    TPGeocodeCompletionHandler _geocodeCompletionHandler;  // only on _queue
    KRTMapServiceTicketRef _ticket;                         // only on _queue
    // A forward request waiting for its device-location hint (busy, no ticket
    // yet); the number tells a late hint of an ended request from the current one.
    uint64_t _hintRequest = 0;                              // only on _queue
    uint64_t _requestCount = 0;                             // only on _queue
    std::atomic<bool> _busy{false};                         // written on _queue, read anywhere
    std::shared_ptr<TPDispatchQueue> _queue;                // constant after construction
};

class TPGeocoder;
using TPGeocoderRef = std::shared_ptr<TPGeocoder>;

class TP_EXPORT TPGeocoder : public TPObject {
public:
    // Records the main run loop as the library's common run loop and creates
    // the companion and the queue.
    static TPGeocoderRef init();

    // True while a request is in flight. A snapshot; any thread.
    bool isGeocoding() const;
    bool geocoding() const { return isGeocoding(); }

    // ---- Reverse geocoding ----
    // Defaults: no preferred locales, heading -1 (none), local results only off.
    void reverseGeocodeLocation(const TPLocationRef& location, TPGeocodeCompletionHandler completionHandler);
    void reverseGeocodeLocation(const TPLocationRef& location, bool localResultsOnly,
                                TPGeocodeCompletionHandler completionHandler);
    void reverseGeocodeLocation(const TPLocationRef& location, double heading,
                                TPGeocodeCompletionHandler completionHandler);
    void reverseGeocodeLocation(const TPLocationRef& location, double heading, bool localResultsOnly,
                                TPGeocodeCompletionHandler completionHandler);
    // The general form. `preferredLocales` are locale identifiers ("fr_FR",
    // "de-CH"); their language identifiers choose the result language, in
    // order. A heading outside [0, 360) is sent as none (-1).
    void _reverseGeocodeLocation(const TPLocationRef& location, const std::vector<std::string>& preferredLocales,
                                 double heading, bool localResultsOnly, TPGeocodeCompletionHandler completionHandler);

    // ---- Forward geocoding ----
    void geocodeAddressString(const std::string& addressString, TPGeocodeCompletionHandler completionHandler);
    // `region` (may be none) ranks places by distance from it.
    void geocodeAddressString(const std::string& addressString, const TPRegionRef& region,
                              TPGeocodeCompletionHandler completionHandler);
    void _geocodeAddressString(const std::string& addressString, const TPRegionRef& region,
                               const std::vector<std::string>& preferredLocales,
                               TPGeocodeCompletionHandler completionHandler);
    // Keys "City", "State", "Country", "CountryCode" (string values).
    void geocodeAddressDictionary(const TPDictionaryRef& addressDictionary,
                                  TPGeocodeCompletionHandler completionHandler);

    // Ends the request in flight with code 10; a result that still arrives
    // for it is ignored. Nothing happens when idle.
    void cancelGeocode();

    // ---- Where the service's answers enter (any thread; serialised with the queue) ----
    // Answers for a ticket that is not the one in flight are ignored.
    void _ticketDidReturnKrtMapItems(const KRTMapServiceTicketRef& ticket, const KRTMapItems& items);
    void _ticketDidReturnError(const KRTMapServiceTicketRef& ticket, const TPErrorRef& error);
    void _ticketDidReturnErrorPartialResultForLocation(const KRTMapServiceTicketRef& ticket, const TPErrorRef& error,
                                                       const TPLocationRef& location);

    // Runs `block` at once on the main thread, else posts it to the main queue.
    static void _ensureMainThreadExecutionContextForBlock(std::function<void()> block);

    // The device-location hint of forward requests built from a fix: the fix
    // coarsened to the 1000-metre grid (accuracy at least the cell diagonal).
    static KRTLocationRef _deviceLocationHintFromClientLocation(const TPClientLocation& location);
    // The identity the hint is asked for with: the process defaults when set,
    // else the running executable (how the daemon knows a program without a
    // bundle). Either string may be empty.
    static void _deviceLocationHintIdentity(std::string& bundleIdentifier, std::string& bundlePath);
    // The canonical language identifier of a locale identifier ("fr_FR" →
    // "fr-FR", "zh_Hant_TW" → "zh-Hant-TW", "de_DE.UTF-8@euro" → "de-DE");
    // empty when it has no language part.
    static std::string _canonicalLanguageIdentifier(const std::string& localeIdentifier);

    std::string className() const override { return "TPGeocoder"; }

    struct Token {};
    explicit TPGeocoder(Token);
    ~TPGeocoder() override;

private:
    TPGeocoderRef self();
    // ---- Only on the queue ----
    bool busy_onQueue() const;
    void setTicket_onQueue(KRTMapServiceTicketRef ticket);
    void forwardWithHint_onQueue(uint64_t request, const std::string& text, const KRTMapRegionRef& mapRegion,
                                 const std::vector<std::string>& preferredLocales, const KRTLocationRef& deviceLocation);
    void reverse_onQueue(const TPLocationRef& location, const std::vector<std::string>& preferredLocales,
                         double heading, bool localResultsOnly, TPGeocodeCompletionHandler handler);
    void forwardString_onQueue(const std::string& text, const TPRegionRef& region,
                               const std::vector<std::string>& preferredLocales, TPGeocodeCompletionHandler handler);
    void forwardDictionary_onQueue(const TPDictionaryRef& dictionary, TPGeocodeCompletionHandler handler);
    // Submits through the refined handler (forward requests).
    void submitRefined_onQueue(const KRTMapServiceTicketRef& ticket);
    // The result and error paths: the report to run off the queue, or none
    // (a stale or cancelled ticket).
    std::function<void()> didReturnItems_onQueue(const KRTMapServiceTicketRef& ticket, const KRTMapItems& items);
    std::function<void()> didReturnError_onQueue(const KRTMapServiceTicketRef& ticket, const TPErrorRef& error);
    // Takes the handler out: the call of it with these arguments, or none.
    std::function<void()> takeReport_onQueue(const TPPlacemarks& placemarks, const TPErrorRef& error);
    // Ends the request in flight; returns its ticket, which the caller
    // cancels once off the queue.
    KRTMapServiceTicketRef cancel_onQueue();
    void onQueue(const std::function<void()>& block);
    void _notifyResult(const TPPlacemarks& placemarks, const TPErrorRef& error);
    void _notifyResult(const TPPlacemarks& placemarks) { _notifyResult(placemarks, nullptr); }
    void _notifyNoResult();
    void _notifyCancel();
    void _notifyError();

    // Constant after construction; never null.
    const std::unique_ptr<TPGeocoderInternal> internal_;
};

// ---- Building the service's request values (the geocoder's extras) ----

// A service location from a fix: coordinate, timestamp, altitude (truncated
// toward zero), accuracies, reference frame (0, 1 or 2, else 0), and speed
// and course when known. Null for a null record.
KRTLocationRef KRTLocationInitWithTPClientLocation(const TPClientLocation* location);
// The service box around a region: the points at its radius due south, west,
// north and east of its centre. Null for a null region.
KRTMapRegionRef KRTMapRegionInitWithTPRegion(const TPRegionRef& region);

// The point `distance` metres from (latitude, longitude) along `bearing`
// (degrees from north) on a sphere of radius 6378137 m; degrees, not
// normalised. Any thread.
void TPCommonDestinationCoordinate(double latitude, double longitude, double bearing, double distance,
                                   double* outLatitude, double* outLongitude);
