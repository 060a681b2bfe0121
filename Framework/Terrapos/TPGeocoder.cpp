#include "Framework/Terrapos/TPGeocoder.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "Client/TPClientInternal.h"
#include "Framework/Terrapos/Geodesy/TPGeodesy.h"
#include "Framework/Terrapos/TPErrorDomain.h"
#include "Framework/Terrapos/TPLocationCoordinate.h"
#include "MiG/TPSystemFunctions.h"
#include "Shared/Foundation/TPCommonRunLoop.h"
#include "Shared/Logging/TPLogSite.h"
#include "System/File/TPExecutablePath.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/RunLoop/TPRunLoop.h"

namespace {

constexpr double kSphereRadius = 6378137.0;
constexpr double kDegreesToRadians = M_PI / 180.0;

TPErrorRef geocoderError(long code) { return TPError::create(kTPErrorDomain, code); }

int truncatedAltitude(double altitude) {
    if (!std::isfinite(altitude)) return 0;
    if (altitude >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (altitude <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(altitude);  // toward zero
}

// A fresh traits object with the preferred locales' languages, when any.
KRTMapServiceTraitsRef traitsWithLocales(const KRTMapServiceRef& service, const std::vector<std::string>& locales) {
    KRTMapServiceTraitsRef traits = service->defaultTraits();
    if (traits && !locales.empty()) {
        traits->clearDeviceDisplayLanguages();
        for (const std::string& locale : locales) {
            std::string language = TPGeocoder::_canonicalLanguageIdentifier(locale);
            if (!language.empty()) traits->addDeviceDisplayLanguage(language);
        }
    }
    return traits;
}

bool allLetters(const std::string& s) {
    for (char c : s)
        if (!std::isalpha(static_cast<unsigned char>(c))) return false;
    return true;
}
bool allDigits(const std::string& s) {
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Fetches the device's last known location for forward-request hints. The
// call to the daemon blocks, so it runs on a thread of its own, one call at a
// time: requests that come while one is under way share its answer, and each
// request stops waiting after its own time-out, so a daemon that accepts but
// never answers holds up no geocoder queue and costs a request at most that.
// An answer (a fix, or none) is reused for kTPGeocoderDeviceLocationHintMaxAge
// by requests to the daemon of the same service directories: the hint is a
// kilometre-grid cell, and asking the daemon would cost more than the lookup.
class DeviceLocationHints {
public:
    using Done = std::function<void(std::optional<TPClientLocation>)>;

    static DeviceLocationHints& shared() {
        static auto* hints = new DeviceLocationHints;  // leaked: its thread is detached
        return *hints;
    }

    // The last answer when it is fresh and from the daemon asked now.
    bool fresh(std::optional<TPClientLocation>* fix) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!hasAnswer_ || std::chrono::steady_clock::now() - answeredAt_ > maxAge() || answeredFor_ != daemonKey())
            return false;
        *fix = answer_;
        return true;
    }

    // Calls `done` once on `queue`: with the fix, or with none when the
    // daemon has none for us, refuses, cannot be reached or is not done
    // within `timeout` seconds.
    void fetch(double timeout, const std::shared_ptr<TPDispatchQueue>& queue, Done done) {
        auto waiter = std::make_shared<Waiter>(queue, std::move(done));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiters_.push_back(waiter);
            wanted_ = true;
            if (!started_) {
                started_ = true;
                std::thread([this] { loop(); }).detach();
            }
        }
        wake_.notify_one();
        queue->after(timeout, [this, waiter] {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                std::erase(waiters_, waiter);
            }
            waiter->finish(std::nullopt);
        });
    }

private:
    struct Waiter {
        Waiter(std::shared_ptr<TPDispatchQueue> q, Done d) : queue(std::move(q)), done(std::move(d)) {}
        std::shared_ptr<TPDispatchQueue> queue;
        Done done;
        std::mutex mutex;
        bool finished = false;
        // Runs `done` unless it already ran; called on `queue`.
        void finish(std::optional<TPClientLocation> fix) {
            Done call;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (finished) return;
                finished = true;
                call = std::move(done);
            }
            call(fix);
        }
    };

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return wanted_; });
            wanted_ = false;
            lock.unlock();
            std::string identifier, path;
            TPGeocoder::_deviceLocationHintIdentity(identifier, path);
            std::string asked = daemonKey();
            TPClientLocation fix;
            std::optional<TPClientLocation> answer;
            if (TPGetLocation(identifier.empty() ? nullptr : TPStr(identifier), path.empty() ? nullptr : TPStr(path),
                              false, &fix))
                answer = fix;
            lock.lock();
            hasAnswer_ = true;
            answer_ = answer;
            answeredFor_ = std::move(asked);
            answeredAt_ = std::chrono::steady_clock::now();
            // Everyone waiting now gets this answer (those who came during
            // the call too: it is at most one call old); whoever asks later
            // starts the next call.
            std::vector<std::shared_ptr<Waiter>> ready;
            ready.swap(waiters_);
            wanted_ = false;
            lock.unlock();
            // Run on this thread, serialised with each geocoder's queue: the
            // continuation only makes and submits the ticket.
            for (auto& waiter : ready) waiter->queue->sync([&] { waiter->finish(answer); });
            lock.lock();
        }
    }

    static std::chrono::steady_clock::duration maxAge() {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kTPGeocoderDeviceLocationHintMaxAge));
    }
    // The service directories the daemon is reached through.
    static std::string daemonKey() {
        std::string key;
        for (const char* name : {"TERRAPOS_SYSTEM_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
            const char* value = std::getenv(name);
            key += value ? value : "";
            key += '\n';
        }
        return key;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Waiter>> waiters_;
    bool wanted_ = false;
    bool started_ = false;
    bool hasAnswer_ = false;
    std::optional<TPClientLocation> answer_;
    std::string answeredFor_;
    std::chrono::steady_clock::time_point answeredAt_;
};

}  // namespace

// ---- Extras on the service's value types ----------------------------------------------

void TPCommonDestinationCoordinate(double latitude, double longitude, double bearing, double distance,
                                   double* outLatitude, double* outLongitude) {
    double phi1 = latitude * kDegreesToRadians;
    double lambda1 = longitude * kDegreesToRadians;
    double theta = bearing * kDegreesToRadians;
    double delta = distance / kSphereRadius;
    double phi2 = std::asin(std::sin(phi1) * std::cos(delta) + std::cos(phi1) * std::sin(delta) * std::cos(theta));
    double lambda2 = lambda1 + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(phi1),
                                          std::cos(delta) - std::sin(phi1) * std::sin(phi2));
    if (outLatitude) *outLatitude = phi2 / kDegreesToRadians;
    if (outLongitude) *outLongitude = lambda2 / kDegreesToRadians;
}

KRTLocationRef KRTLocationInitWithTPClientLocation(const TPClientLocation* location) {
    if (!location) return nullptr;
    TPClientLocation r;
    std::memcpy(&r, location, sizeof r);  // packed record: read by value
    KRTLocationRef out = KRTLocation::initWithKRTCoordinate({r.coordinate.latitude, r.coordinate.longitude});
    if (!out) return nullptr;
    out->setTimestamp(r.timestamp);
    out->setAltitude(truncatedAltitude(r.altitude));
    out->setHorizontalAccuracy(r.horizontalAccuracy);
    out->setVerticalAccuracy(r.verticalAccuracy);
    int32_t frame = r.referenceFrame;
    out->setReferenceFrame(frame >= 0 && frame <= 2 ? frame : 0);
    if (r.speed > -1.0) out->setSpeed(r.speed);
    if (r.course >= 0.0 && r.course < 360.0) out->setCourse(r.course);
    return out;
}

KRTMapRegionRef KRTMapRegionInitWithTPRegion(const TPRegionRef& region) {
    if (!region) return nullptr;
    KRTMapRegionRef box = KRTMapRegion::init();
    TPLocationCoordinate2D c = region->center();
    double radius = region->radius();
    double lat[4], lon[4];
    const double bearings[4] = {0.0, 90.0, 180.0, 270.0};
    for (int i = 0; i < 4; ++i) TPCommonDestinationCoordinate(c.latitude, c.longitude, bearings[i], radius, &lat[i], &lon[i]);
    box->setSouthLat(lat[2]);
    box->setWestLng(lon[3]);
    box->setNorthLat(lat[0]);
    box->setEastLng(lon[1]);
    return box;
}

// ---- Life cycle ---------------------------------------------------------------------

TPGeocoder::TPGeocoder(Token) : internal_(std::make_unique<TPGeocoderInternal>()) {
    internal_->_queue = TPDispatchQueue::create("TPGeocoder");
}

TPGeocoder::~TPGeocoder() = default;

TPGeocoderRef TPGeocoder::init() {
    TPCommonSetRunLoop(TPRunLoop::main());
    return std::make_shared<TPGeocoder>(Token{});
}

TPGeocoderRef TPGeocoder::self() {
    return std::static_pointer_cast<TPGeocoder>(shared_from_this());
}

bool TPGeocoder::isGeocoding() const { return internal_->_busy.load(std::memory_order_acquire); }

bool TPGeocoder::busy_onQueue() const {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    return internal_->_ticket != nullptr || internal_->_hintRequest != 0;
}

void TPGeocoder::setTicket_onQueue(KRTMapServiceTicketRef ticket) {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    internal_->_busy.store(ticket != nullptr, std::memory_order_release);
    internal_->_ticket = std::move(ticket);
}

// ---- Requests -----------------------------------------------------------------------

void TPGeocoder::reverseGeocodeLocation(const TPLocationRef& location, TPGeocodeCompletionHandler completionHandler) {
    _reverseGeocodeLocation(location, {}, -1.0, false, std::move(completionHandler));
}

void TPGeocoder::reverseGeocodeLocation(const TPLocationRef& location, bool localResultsOnly,
                                        TPGeocodeCompletionHandler completionHandler) {
    _reverseGeocodeLocation(location, {}, -1.0, localResultsOnly, std::move(completionHandler));
}

void TPGeocoder::reverseGeocodeLocation(const TPLocationRef& location, double heading,
                                        TPGeocodeCompletionHandler completionHandler) {
    _reverseGeocodeLocation(location, {}, heading, false, std::move(completionHandler));
}

void TPGeocoder::reverseGeocodeLocation(const TPLocationRef& location, double heading, bool localResultsOnly,
                                        TPGeocodeCompletionHandler completionHandler) {
    _reverseGeocodeLocation(location, {}, heading, localResultsOnly, std::move(completionHandler));
}

void TPGeocoder::_reverseGeocodeLocation(const TPLocationRef& location,
                                         const std::vector<std::string>& preferredLocales, double heading,
                                         bool localResultsOnly, TPGeocodeCompletionHandler completionHandler) {
    onQueue([&] { reverse_onQueue(location, preferredLocales, heading, localResultsOnly, std::move(completionHandler)); });
}

void TPGeocoder::geocodeAddressString(const std::string& addressString, TPGeocodeCompletionHandler completionHandler) {
    _geocodeAddressString(addressString, nullptr, {}, std::move(completionHandler));
}

void TPGeocoder::geocodeAddressString(const std::string& addressString, const TPRegionRef& region,
                                      TPGeocodeCompletionHandler completionHandler) {
    _geocodeAddressString(addressString, region, {}, std::move(completionHandler));
}

void TPGeocoder::_geocodeAddressString(const std::string& addressString, const TPRegionRef& region,
                                       const std::vector<std::string>& preferredLocales,
                                       TPGeocodeCompletionHandler completionHandler) {
    onQueue([&] { forwardString_onQueue(addressString, region, preferredLocales, std::move(completionHandler)); });
}

void TPGeocoder::geocodeAddressDictionary(const TPDictionaryRef& addressDictionary,
                                          TPGeocodeCompletionHandler completionHandler) {
    onQueue([&] { forwardDictionary_onQueue(addressDictionary, std::move(completionHandler)); });
}

void TPGeocoder::cancelGeocode() {
    KRTMapServiceTicketRef ticket;
    onQueue([&] { ticket = cancel_onQueue(); });
    // Outside the queue: cancel() waits for a handler already delivering,
    // and that handler waits for the queue.
    if (ticket) ticket->cancel();
}

// The bookkeeping runs serialised with the queue, on the calling thread when
// the queue is idle (every task is short and never waits for another thread),
// so a request costs no hand-off to get started.
void TPGeocoder::onQueue(const std::function<void()>& block) {
    if (internal_->_queue->isCurrent())
        block();
    else
        internal_->_queue->sync(block);
}

// Invalid input is answered from the request's own task, to the handler that
// task installed. (Posting the answer as a separate task would let a request
// queued meanwhile take over the handler and receive the answer instead.)
void TPGeocoder::reverse_onQueue(const TPLocationRef& location, const std::vector<std::string>& preferredLocales,
                                 double heading, bool localResultsOnly, TPGeocodeCompletionHandler handler) {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    if (busy_onQueue()) return;  // one request at a time: this one is dropped
    internal_->_geocodeCompletionHandler = std::move(handler);
    if (!location || !TPLocationCoordinate2DIsValid(location->coordinate())) {
        _notifyNoResult();
        return;
    }
    KRTMapServiceRef service = KRTMapService::sharedService();
    KRTMapServiceTraitsRef traits = traitsWithLocales(service, preferredLocales);
    TPClientLocation record = location->clientLocation();
    KRTLocationRef krtLocation = KRTLocationInitWithTPClientLocation(&record);
    if (!krtLocation) {
        _notifyNoResult();
        return;
    }
    krtLocation->setHeading(heading >= 0.0 && heading < 360.0 ? heading : -1.0);

    KRTMapServiceTicketRef ticket = service->_tp_ticketForReverseGeocodeLocation(krtLocation, traits);
    if (!ticket) {  // a service that cannot make a request is a service failure
        _notifyError();
        return;
    }
    setTicket_onQueue(ticket);
    if (localResultsOnly) {
        // This service has no local-only answers; nothing is submitted.
        if (auto report = didReturnError_onQueue(ticket, nullptr)) TPDispatchQueue::main()->async(std::move(report));
        return;
    }
    KRTTicketHandler answer = [self = self(), ticket](const KRTMapItems& items, const TPErrorRef& error) {
        if (error)
            self->_ticketDidReturnError(ticket, error);
        else
            self->_ticketDidReturnKrtMapItems(ticket, items);
    };
    _ensureMainThreadExecutionContextForBlock(
        [ticket, answer = std::move(answer)]() mutable {
            ticket->setAnswersOnMainQueue(true);
            ticket->submitWithHandler(std::move(answer), nullptr);
        });
}

void TPGeocoder::forwardString_onQueue(const std::string& text, const TPRegionRef& region,
                                       const std::vector<std::string>& preferredLocales,
                                       TPGeocodeCompletionHandler handler) {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    if (busy_onQueue()) return;
    internal_->_geocodeCompletionHandler = std::move(handler);
    if (text.empty() || (region && !TPLocationCoordinate2DIsValid(region->center()))) {
        _notifyNoResult();
        return;
    }
    KRTMapRegionRef mapRegion = region ? KRTMapRegionInitWithTPRegion(region) : nullptr;

    // The last known device location, coarsened, ranks nearby places first.
    // The geocoder is busy while it waits; the wait ends with the hint or its
    // time-out, whichever comes first.
    uint64_t request = ++internal_->_requestCount;
    if (std::optional<TPClientLocation> fix; DeviceLocationHints::shared().fresh(&fix)) {
        KRTLocationRef deviceLocation = fix ? _deviceLocationHintFromClientLocation(*fix) : nullptr;
        forwardWithHint_onQueue(request, text, mapRegion, preferredLocales, deviceLocation);
        return;
    }
    internal_->_hintRequest = request;
    internal_->_busy.store(true, std::memory_order_release);
    DeviceLocationHints::shared().fetch(
        kTPGeocoderDeviceLocationHintTimeout, internal_->_queue,
        [self = self(), request, text, mapRegion, preferredLocales](std::optional<TPClientLocation> fix) {
            if (self->internal_->_hintRequest != request) return;  // cancelled meanwhile
            self->internal_->_hintRequest = 0;
            KRTLocationRef deviceLocation = fix ? _deviceLocationHintFromClientLocation(*fix) : nullptr;
            self->forwardWithHint_onQueue(request, text, mapRegion, preferredLocales, deviceLocation);
        });
}

void TPGeocoder::forwardWithHint_onQueue(uint64_t, const std::string& text, const KRTMapRegionRef& mapRegion,
                                         const std::vector<std::string>& preferredLocales,
                                         const KRTLocationRef& deviceLocation) {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    KRTMapServiceRef service = KRTMapService::sharedService();
    KRTMapServiceTraitsRef traits = traitsWithLocales(service, preferredLocales);
    if (traits && deviceLocation) traits->setDeviceLocation(deviceLocation);
    if (traits && mapRegion) traits->setMapRegion(mapRegion);

    KRTMapServiceTicketRef ticket =
        service->_tp_ticketForForwardGeocodeString(text, kTPGeocoderMaxForwardResults, traits);
    if (!ticket) {
        setTicket_onQueue(nullptr);
        _notifyError();
        return;
    }
    setTicket_onQueue(ticket);
    submitRefined_onQueue(ticket);
}

void TPGeocoder::forwardDictionary_onQueue(const TPDictionaryRef& dictionary, TPGeocodeCompletionHandler handler) {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    if (busy_onQueue()) return;
    internal_->_geocodeCompletionHandler = std::move(handler);
    if (!dictionary || dictionary->empty()) {
        _notifyNoResult();
        return;
    }
    KRTMapServiceTicketRef ticket = KRTMapService::sharedService()->_tp_ticketForForwardGeocodeAddressDictionary(
        dictionary, kTPGeocoderMaxForwardResults, nullptr);
    if (!ticket) {
        _notifyError();
        return;
    }
    setTicket_onQueue(ticket);
    submitRefined_onQueue(ticket);
}

void TPGeocoder::submitRefined_onQueue(const KRTMapServiceTicketRef& ticket) {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    KRTRefinedTicketHandler answer = [self = self(), ticket](const KRTMapItems& results, const KRTMapItems& refined,
                                                             const TPErrorRef& error) {
        if (error)
            self->_ticketDidReturnError(ticket, error);
        else if (!results.empty())
            self->_ticketDidReturnKrtMapItems(ticket, results);
        else if (!refined.empty())
            self->_ticketDidReturnKrtMapItems(ticket, refined);
        else
            self->_ticketDidReturnKrtMapItems(ticket, {});
    };
    _ensureMainThreadExecutionContextForBlock(
        [ticket, answer = std::move(answer)]() mutable {
            ticket->setAnswersOnMainQueue(true);
            ticket->submitWithRefinedHandler(std::move(answer), nullptr);
        });
}

// ---- Answers ------------------------------------------------------------------------

// The answer is reported from here, off the queue (the handler may make the
// next request, or wait for anything), at once when this is the main thread:
// a quick ticket answers there, so a request costs no hand-off at all.
void TPGeocoder::_ticketDidReturnKrtMapItems(const KRTMapServiceTicketRef& ticket, const KRTMapItems& items) {
    std::function<void()> report;
    onQueue([&] { report = didReturnItems_onQueue(ticket, items); });
    if (report) _ensureMainThreadExecutionContextForBlock(std::move(report));
}

void TPGeocoder::_ticketDidReturnError(const KRTMapServiceTicketRef& ticket, const TPErrorRef& error) {
    _ticketDidReturnErrorPartialResultForLocation(ticket, error, nullptr);
}

void TPGeocoder::_ticketDidReturnErrorPartialResultForLocation(const KRTMapServiceTicketRef& ticket,
                                                               const TPErrorRef& error, const TPLocationRef&) {
    std::function<void()> report;
    onQueue([&] { report = didReturnError_onQueue(ticket, error); });
    if (report) _ensureMainThreadExecutionContextForBlock(std::move(report));
}

std::function<void()> TPGeocoder::didReturnItems_onQueue(const KRTMapServiceTicketRef& ticket,
                                                         const KRTMapItems& items) {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    if (!ticket || ticket != internal_->_ticket) return nullptr;  // stale or cancelled
    setTicket_onQueue(nullptr);
    TPPlacemarks placemarks;
    placemarks.reserve(items.size());
    for (const KRTMapItemRef& item : items)
        if (TPPlacemarkRef placemark = TPPlacemark::placemarkWithKRTMapItem(item)) placemarks.push_back(placemark);
    if (placemarks.empty()) return takeReport_onQueue({}, geocoderError(kTPGeocoderErrorCodeNoResult));
    return takeReport_onQueue(placemarks, nullptr);
}

std::function<void()> TPGeocoder::didReturnError_onQueue(const KRTMapServiceTicketRef& ticket,
                                                         const TPErrorRef& error) {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    if (!ticket || ticket != internal_->_ticket) return nullptr;
    setTicket_onQueue(nullptr);
    if (error) TP_LOG_ERROR_NEW(kTPLogCategoryClient, "Geocode error: %{private}s", error->description().c_str());
    bool noResult = error && error->domain() == KRTErrorDomain && error->code() == KRTErrorCodeNoResult;
    return takeReport_onQueue({}, geocoderError(noResult ? kTPGeocoderErrorCodeNoResult : kTPGeocoderErrorCodeNetwork));
}

KRTMapServiceTicketRef TPGeocoder::cancel_onQueue() {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    if (!busy_onQueue()) return nullptr;
    if (internal_->_hintRequest != 0) {  // still waiting for the hint: no ticket yet
        internal_->_hintRequest = 0;
        internal_->_busy.store(false, std::memory_order_release);
        _notifyCancel();
        return nullptr;
    }
    KRTMapServiceTicketRef ticket = internal_->_ticket;
    setTicket_onQueue(nullptr);  // from now on its answer is ignored
    _notifyCancel();
    return ticket;
}

// ---- Reporting ----------------------------------------------------------------------

std::function<void()> TPGeocoder::takeReport_onQueue(const TPPlacemarks& placemarks, const TPErrorRef& error) {
    TP_ASSERT_ON_QUEUE(internal_->_queue);
    TPGeocodeCompletionHandler handler = std::move(internal_->_geocodeCompletionHandler);
    internal_->_geocodeCompletionHandler = nullptr;
    if (!handler) return nullptr;
    return [handler = std::move(handler), placemarks, error]() mutable {
        handler(placemarks, error);
        handler = nullptr;  // released on the main thread, after the call
    };
}

// Reports made by a request or a cancel are always posted, never run inline:
// the caller may be the main thread itself, still inside its call.
void TPGeocoder::_notifyResult(const TPPlacemarks& placemarks, const TPErrorRef& error) {
    if (auto report = takeReport_onQueue(placemarks, error)) TPDispatchQueue::main()->async(std::move(report));
}

void TPGeocoder::_notifyNoResult() { _notifyResult({}, geocoderError(kTPGeocoderErrorCodeNoResult)); }
void TPGeocoder::_notifyCancel() { _notifyResult({}, geocoderError(kTPGeocoderErrorCodeCanceled)); }
void TPGeocoder::_notifyError() { _notifyResult({}, geocoderError(kTPGeocoderErrorCodeNetwork)); }

void TPGeocoder::_ensureMainThreadExecutionContextForBlock(std::function<void()> block) {
    if (!block) return;
    // Asked twice per request: the answer is kept per thread rather than
    // asking the kernel for the thread's id each time.
    thread_local const bool onMainThread = TPRunLoop::main()->isCurrent();
    if (onMainThread)
        block();
    else
        TPDispatchQueue::main()->async(std::move(block));
}

// ---- Helpers ------------------------------------------------------------------------

KRTLocationRef TPGeocoder::_deviceLocationHintFromClientLocation(const TPClientLocation& location) {
    TPClientLocation coarse;
    TPClientLocationSnapToResolution(&location, &coarse, kTPGeocoderDeviceLocationResolution);
    return KRTLocationInitWithTPClientLocation(&coarse);
}

void TPGeocoder::_deviceLocationHintIdentity(std::string& bundleIdentifier, std::string& bundlePath) {
    std::optional<std::string> identifier, path;
    TPClientDetail::defaults(identifier, path);
    bundleIdentifier = identifier.value_or(std::string());
    bundlePath = path.value_or(std::string());
    if (!bundleIdentifier.empty() || !bundlePath.empty()) return;
    bundlePath = TPExecutablePath();
}

std::string TPGeocoder::_canonicalLanguageIdentifier(const std::string& localeIdentifier) {
    // Drop a POSIX code set or modifier ("de_DE.UTF-8@euro"), then read
    // language, optional script and optional region.
    std::string id = localeIdentifier.substr(0, localeIdentifier.find_first_of(".@"));
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= id.size()) {
        size_t end = id.find_first_of("_-", start);
        if (end == std::string::npos) end = id.size();
        parts.push_back(id.substr(start, end - start));
        start = end + 1;
    }
    if (parts.empty() || parts[0].size() < 2 || parts[0].size() > 3 || !allLetters(parts[0])) return {};
    std::string out;
    for (char c : parts[0]) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t i = 1;
    if (i < parts.size() && parts[i].size() == 4 && allLetters(parts[i])) {
        out += '-';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(parts[i][0])));
        for (size_t k = 1; k < 4; ++k) out += static_cast<char>(std::tolower(static_cast<unsigned char>(parts[i][k])));
        ++i;
    }
    if (i < parts.size() && ((parts[i].size() == 2 && allLetters(parts[i])) || (parts[i].size() == 3 && allDigits(parts[i])))) {
        out += '-';
        for (char c : parts[i]) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}
