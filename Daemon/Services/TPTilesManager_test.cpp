/*
 * Tests the tiles manager client against two service ends: the real TPTilesManagerService, and a
 * fake listener that records the requests and answers with a canned reply. The real one shows
 * round trips, registrations and restarts; the fake shows the exact message contents and how
 * incomplete replies are treated. A client call returns at once whether it was accepted, and its
 * result comes later through a block on the caller's queue, which Answers collects for the test
 * thread. Service and caller use separate queues, so a block run on the service's queue is
 * noticed. State on the service side is polled with TPWaitUntil, because requests cross the
 * connection asynchronously.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Testing/TPSimulationTestSupport.h"
#include "Daemon/Services/TPTilesManagerService.h"
#include "Framework/Terrapos/TPTilesManagerClient.h"
#include "System/IPC/TPIPCListener.h"
#include "System/Log/TPSystemLogCapture.h"
#include "Testing/TPLogCapture.h"
#include "Testing/TPWaitUntil.h"

namespace {

using QueueRef = std::shared_ptr<TPDispatchQueue>;

// Collects block calls and lets the test wait for them.
class Answers {
public:
    struct Call {
        TPDictionaryRef request, response;
        bool success;
        // Taken inside the block with isCurrent(), since the test thread cannot find out
        // afterwards where a block ran.
        bool onQueue;
    };
    // The returned block holds a plain pointer to this object, so the Answers must outlive every
    // block that can still run. The tests therefore wait for the calls they expect before their
    // local Answers goes out of scope.
    TPTilesManagerBlock block(const QueueRef& queue) {
        return [this, queue](const TPDictionaryRef& request, const TPDictionaryRef& response, bool success) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({request, response, success, queue->isCurrent()});
            changed_.notify_all();
        };
    }
    // Waits until at least `n` calls have come in since construction, not `n` new ones, and
    // returns false on timeout. The predicate is checked under the lock, so calls that arrived
    // before the wait count too.
    bool waitFor(size_t n, double seconds = 5) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return calls_.size() >= n; });
    }
    // Returns a copy made under the lock, so the test can index and iterate it while further
    // blocks append.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
};

TPDictionaryRef dict(std::initializer_list<std::pair<const char*, TPObjectRef>> entries) {
    TPDictionaryRef d = TPDictionary::create();
    for (const auto& e : entries) d->set(e.first, e.second);
    return d;
}
// Makes a double on purpose: the tests compare coordinates exactly, and a float would lose digits.
TPObjectRef num(double v) { return TPNumber::createDouble(v); }

class TilesTest : public TPServicesTestFixture {
protected:
    // The base fixture is set up before the queues and torn down after them, so everything made
    // here lives inside its lifetime.
    void SetUp() override {
        TPServicesTestFixture::SetUp();
        serviceQueue_ = TPDispatchQueue::create("tiles.test.service");
        callerQueue_ = TPDispatchQueue::create("tiles.test.caller");
    }
    // Undoes a test in reverse: the client goes first so that it does not react to its service
    // going away, then the service ends, then the base fixture. The null checks are needed because
    // a test may start the real service, the fake, or neither.
    void TearDown() override {
        client_.reset();
        if (service_) service_->stop();
        service_.reset();
        if (fake_) fake_->cancel();
        fake_.reset();
        TPServicesTestFixture::TearDown();
    }
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    void startService() {
        service_ = TPTilesManagerService::create(serviceQueue_);
        ASSERT_TRUE(service_->start());
    }
    // A stand-in service that records requests and answers with `reply`.
    void startFake(std::function<TPDictionaryRef(const TPDictionaryRef&)> reply) {
        // Serves the same name the client looks up, so the client under test needs no special
        // setup to reach the fake.
        fake_ = TPIPCListener::create(kTPTilesManagerServiceName, true, serviceQueue_,
                                      [this, reply](const TPIPCConnectionRef& peer) {
                                          peer->setEventHandler([this, reply](const TPIPCEvent& e) {
                                              // Events other than messages carry no request and
                                              // are not recorded.
                                              if (e.type != TPIPCEventType::Message) return;
                                              {
                                                  // The request is stored before the reply goes out,
                                                  // so a test that has seen the answer also finds the
                                                  // request. The inner scope releases the lock before
                                                  // `reply` runs.
                                                  std::lock_guard<std::mutex> lock(mutex_);
                                                  requests_.push_back(e.message);
                                              }
                                              // Messages that expect no answer have a null
                                              // e.reply; they are recorded and nothing is sent
                                              // back.
                                              if (e.reply) e.reply->sendReply(reply(e.message));
                                          });
                                          // The handler is set before the connection is resumed,
                                          // so the first message already finds it.
                                          peer->resume();
                                          std::lock_guard<std::mutex> lock(mutex_);
                                          // Holds a reference to each accepted connection for the
                                          // rest of the test.
                                          peers_.push_back(peer);
                                      });
        ASSERT_NE(fake_, nullptr);
    }
    std::vector<TPDictionaryRef> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    QueueRef serviceQueue_, callerQueue_;
    std::shared_ptr<TPTilesManagerService> service_;
    std::shared_ptr<TPIPCListener> fake_;
    TPTilesManagerClientRef client_;
    // Guards requests_ and peers_, which the fake's handlers fill while the test thread reads.
    std::mutex mutex_;
    std::vector<TPDictionaryRef> requests_;
    std::vector<TPIPCConnectionRef> peers_;
};

// Sends one query for each outcome of the real service: a point inside an area, one in the open
// ocean outside every area, and one without coordinates.
TEST_F(TilesTest, QueriesAreAnsweredOnTheCallersQueue) {
    startService();
    client_ = TPTilesManagerClient::init();
    ASSERT_NE(client_, nullptr);
    Answers answers;
    // The key "extra" means nothing to the service; it is there to show that the response keeps
    // whatever the query held.
    auto berlin = dict({{"dataType", TPStr("dataType.apps_availability")}, {"lat", num(52.52)},
                        {"lon", num(13.40)}, {"radius", num(0.1)}, {"extra", TPStr("kept")}});
    auto ocean = dict({{"dataType", TPStr("dataType.apps_availability")}, {"lat", num(0)}, {"lon", num(-30)}});
    auto noPlace = dict({{"dataType", TPStr("dataType.apps_availability")}});
    // All three calls return true, even those that end in rc.na and rc.error: the return value
    // only says that the query was accepted, and the outcome comes through the block.
    ASSERT_TRUE(client_->executeAsynchronousQuery(berlin, callerQueue_, answers.block(callerQueue_)));
    ASSERT_TRUE(client_->executeAsynchronousQuery(ocean, callerQueue_, answers.block(callerQueue_)));
    ASSERT_TRUE(client_->executeAsynchronousQuery(noPlace, callerQueue_, answers.block(callerQueue_)));
    ASSERT_TRUE(answers.waitFor(3));
    auto calls = answers.calls();
    for (const auto& c : calls) EXPECT_TRUE(c.onQueue);
    // The replies of one connection come in order.
    const auto& ok = calls[0];
    EXPECT_TRUE(ok.success);
    EXPECT_TRUE(TPEqual(ok.request, berlin));
    EXPECT_NE(ok.request, berlin);  // a copy
    // Covers the radius as well: the response still holds the query's own 0.1, while hUnc below
    // shows the value that travelled.
    for (const auto& e : berlin->entries()) EXPECT_TRUE(TPEqual(ok.response->get(e.first), e.second)) << e.first;
    EXPECT_EQ(ok.response->getAs<TPString>("rc")->str(), "rc.ok");
    for (const char* k : {"availability.age1", "availability.age2", "availability.age3", "availability.age4"})
        EXPECT_TRUE(TPEqual(ok.response->get(k), TPBoolean::trueValue())) << k;
    EXPECT_EQ(ok.response->getAs<TPNumber>("lat")->doubleValue(), 52.52);
    // The radius travels at float precision and the service echoes it as hUnc.
    EXPECT_EQ(ok.response->getAs<TPNumber>("hUnc")->doubleValue(), 0.10000000149011612);
    EXPECT_GT(ok.response->getAs<TPNumber>("timestamp")->doubleValue(), 0);
    EXPECT_EQ(ok.response->getAs<TPString>("details")->str(), "country=DE");

    EXPECT_FALSE(calls[1].success);
    EXPECT_EQ(calls[1].response->getAs<TPString>("rc")->str(), "rc.na");
    // The ocean query has three keys, so the count must be 4: a failed answer gets no availability
    // flags, details or timestamp.
    EXPECT_EQ(calls[1].response->count(), ocean->count() + 1);  // the query's keys and "rc"
    EXPECT_FALSE(calls[2].success);
    EXPECT_EQ(calls[2].response->getAs<TPString>("rc")->str(), "rc.error");
}

// Makes one call of each kind and compares the four recorded requests entry by entry, so a key
// that is added, lost or renamed in any message fails the test.
TEST_F(TilesTest, MessagesCarryExactlyTheirEntries) {
    startFake([](const TPDictionaryRef&) { return dict({{"rc", TPStr("rc.ok")}}); });
    client_ = TPTilesManagerClient::init();
    Answers answers;
    // Lacks lat and lon, yet is sent: the client itself insists only on the data type for a query.
    client_->executeAsynchronousQuery(dict({{"dataType", TPStr("dataType.apps_availability")}}), callerQueue_,
                                      answers.block(callerQueue_));
    // Coordinates go at full double precision (neither is a float).
    client_->precacheHint(dict({{"dataType", TPStr("d")}, {"lat", num(52.123456789012345)}, {"lon", TPNumber::createInt32(2)},
                                {"radius", num(9)}}),
                          callerQueue_, answers.block(callerQueue_));
    client_->registerTo(dict({{"notificationType", TPStr("n1")}}), callerQueue_, answers.block(callerQueue_));
    client_->unregisterFrom(dict({{"notificationType", TPStr("n1")}}));
    // Registering and unregistering bring no block call to wait for, so the test polls what the
    // fake has recorded.
    ASSERT_TRUE(TPWaitUntil([&] { return requests().size() == 4; }));
    auto r = requests();
    EXPECT_TRUE(TPEqual(r[0], dict({{"requestType", TPStr("requestType.query")},
                                    {"dataType", TPStr("dataType.apps_availability")}})));
    // TPEqual compares whole dictionaries, so a radius of 9 in this message would make the
    // comparison fail.
    EXPECT_TRUE(TPEqual(r[1], dict({{"requestType", TPStr("requestType.precache")}, {"dataType", TPStr("d")},
                                    {"lat", num(52.123456789012345)}, {"lon", num(2)}})));
    EXPECT_TRUE(TPEqual(r[2], dict({{"requestType", TPStr("requestType.register")},
                                    {"notificationType", TPStr("n1")}})));
    EXPECT_TRUE(TPEqual(r[3], dict({{"requestType", TPStr("requestType.unregister")},
                                    {"notificationType", TPStr("n1")}})));
    // Two calls, not three: the query and the hint are answered through their blocks, while a
    // registration's block waits for a notification.
    ASSERT_TRUE(answers.waitFor(2));
    // A successful reply without apps-availability data adds only "rc".
    auto calls = answers.calls();
    EXPECT_TRUE(calls[0].success);
    // The two entries are the query's dataType and the added "rc".
    EXPECT_EQ(calls[0].response->count(), 2u);
    // A pre-cache hint answered with any dictionary is a success.
    EXPECT_TRUE(calls[1].success);
    EXPECT_TRUE(TPEqual(calls[1].response, dict({{"rc", TPStr("rc.ok")}})));
    // The registration of n1 was taken back by the unregister call.
    EXPECT_EQ(client_->registrationCount(), 0u);
}

// An availability flag the reply leaves out is false, not true.
TEST_F(TilesTest, AbsentAvailabilityFlagsAreFalse) {
    // Only age2 is present, and true. The mix shows that a flag which was sent gets through while
    // the three others are filled in as false.
    startFake([](const TPDictionaryRef&) {
        return dict({{"rc", TPStr("rc.ok")},
                     {"dataType", TPStr("dataType.apps_availability")},
                     {"availability.age2", TPBoolean::trueValue()}});
    });
    client_ = TPTilesManagerClient::init();
    Answers answers;
    ASSERT_TRUE(client_->executeAsynchronousQuery(dict({{"dataType", TPStr("dataType.apps_availability")}}),
                                                  callerQueue_, answers.block(callerQueue_)));
    ASSERT_TRUE(answers.waitFor(1));
    const auto response = answers.calls()[0].response;
    for (const auto& [key, expected] : std::vector<std::pair<const char*, bool>>{
             {"availability.age1", false}, {"availability.age2", true}, {"availability.age3", false},
             {"availability.age4", false}})
        EXPECT_TRUE(TPEqual(response->get(key), TPBoolean::create(expected))) << key;
}

// A reply without "rc" must fail the query and also leave a record of type Fault in the system
// log.
TEST_F(TilesTest, AReplyWithoutReturnCodeIsAnErrorAfterItsFaultRecord) {
    startFake([](const TPDictionaryRef&) { return dict({{"dataType", TPStr("dataType.apps_availability")}}); });
    // Capturing starts before the client exists, so the record cannot be missed.
    TPSystemLogCapture log;
    client_ = TPTilesManagerClient::init();
    Answers answers;
    ASSERT_TRUE(client_->executeAsynchronousQuery(dict({{"dataType", TPStr("dataType.apps_availability")}}),
                                                  callerQueue_, answers.block(callerQueue_)));
    ASSERT_TRUE(answers.waitFor(1));
    auto c = answers.calls()[0];
    EXPECT_FALSE(c.success);
    // The whole response is the single entry rc.error; unlike the rc.na answer of the real
    // service, it does not carry the query's keys.
    EXPECT_TRUE(TPEqual(c.response, dict({{"rc", TPStr("rc.error")}})));
    bool found = false;
    // rfind with position 0 is a prefix test. The text after "condition": is left open, so the
    // wording of the condition may change without breaking the test.
    for (const auto& r : log.records())
        if (r.type == TPSystemLogType::Fault &&
            r.message.rfind("{\"msg\":\"No return code found\", \"event\":\"assert\", \"condition\":", 0) == 0)
            found = true;
    EXPECT_TRUE(found);
}

// Nothing serves the name here. The calls are still accepted, and the failure arrives through the
// block on the caller's queue, so a caller has a single path for failed requests.
TEST_F(TilesTest, WithoutTheServiceQueriesFailAndHintsFail) {
    client_ = TPTilesManagerClient::init();
    Answers answers;
    ASSERT_TRUE(client_->executeAsynchronousQuery(dict({{"dataType", TPStr("x")}}), callerQueue_,
                                                  answers.block(callerQueue_)));
    ASSERT_TRUE(client_->precacheHint(dict({{"dataType", TPStr("x")}, {"lat", num(1)}, {"lon", num(2)}}),
                                      callerQueue_, answers.block(callerQueue_)));
    ASSERT_TRUE(answers.waitFor(2));
    for (const auto& c : answers.calls()) {
        EXPECT_FALSE(c.success);
        EXPECT_TRUE(c.onQueue);
        EXPECT_TRUE(TPEqual(c.response, dict({{"rc", TPStr("rc.error")}})));
    }
}

// Follows one registration through its life: replaced by a second one of the same name, delivered,
// replayed to a new service, and finally removed.
TEST_F(TilesTest, RegistrationsAreReplayedAfterTheServiceRestarts) {
    startService();
    client_ = TPTilesManagerClient::init();
    Answers answers;
    const char* name = "notification.app.availability.changed";
    // The key "who" is the caller's own; it must come back in the request of each delivery but not
    // in the response.
    auto info = dict({{"notificationType", TPStr(name)}, {"who", TPStr("me")}});
    Answers first;
    ASSERT_TRUE(client_->registerTo(info, callerQueue_, first.block(callerQueue_)));
    ASSERT_TRUE(client_->registerTo(info, callerQueue_, answers.block(callerQueue_)));  // replaces the first
    EXPECT_EQ(client_->registrationCount(), 1u);
    // Registering reaches the service asynchronously. If setAreas ran before it arrived, the
    // notification would go to nobody and the wait below would time out.
    ASSERT_TRUE(TPWaitUntil([&] { return service_->registrationCount(name) == 1; }));
    service_->setAreas(TPTilesManagerService::defaultAreas());
    ASSERT_TRUE(answers.waitFor(1));
    auto c = answers.calls()[0];
    EXPECT_TRUE(c.success && c.onQueue);
    EXPECT_TRUE(TPEqual(c.request, info));
    EXPECT_TRUE(TPEqual(c.response, dict({{"notificationType", TPStr(name)}})));
    // Checked after the delivery has reached `answers`, so an empty `first` shows that the
    // replaced block was not called along with it.
    EXPECT_TRUE(first.calls().empty());

    // The service goes away and a new one starts: its start notification makes
    // the client connect again and register without any call.
    service_->stop();
    service_.reset();
    startService();
    // The new service object starts with no registrations, so a count of 1 can only come from the
    // client registering again.
    ASSERT_TRUE(TPWaitUntil([&] { return service_->registrationCount(name) == 1; }));
    EXPECT_EQ(service_->notify(name), 1u);
    // The number is a total: one call from before the restart and one from notify() just now.
    ASSERT_TRUE(answers.waitFor(2));

    // Unregistered names are not replayed and not delivered.
    ASSERT_TRUE(client_->unregisterFrom(info));
    // True from unregisterFrom does not mean that the service has handled it yet, so the count is
    // polled before notify() is expected to reach nobody.
    ASSERT_TRUE(TPWaitUntil([&] { return service_->registrationCount(name) == 0; }));
    EXPECT_EQ(service_->notify(name), 0u);
}

// Goes through the argument checks of every call. A refused call must return false, log at most
// one message and never run its block.
TEST_F(TilesTest, RefusedCallsLogTheirMessage) {
    client_ = TPTilesManagerClient::init();
    Answers answers;
    // One block serves all rows, so a call from any refused request ends up in `answers` and is
    // caught at the end.
    auto block = answers.block(callerQueue_);
    // The dictionaries grow one field at a time: `typed` lacks lat and lon, `typedLat` only lon,
    // and `hint` is complete. They also pin the order of the checks: `typed` lacks two fields, yet
    // the message must name the latitude.
    auto typed = dict({{"dataType", TPStr("x")}});
    auto typedLat = dict({{"dataType", TPStr("x")}, {"lat", num(1)}});
    auto hint = dict({{"dataType", TPStr("x")}, {"lat", num(1)}, {"lon", num(2)}});
    auto named = dict({{"notificationType", TPStr("n")}});
    auto empty = TPDictionary::create();
    struct Row {
        const char* what;
        std::function<bool()> call;
        const char* message;  // null: refused without a message of its own
        // Not compared when message is null. Among the rows with a message, the unregister row
        // alone expects the utility category; the others expect the client category.
        int category;
    } rows[] = {
        {"query without dataType", [&] { return client_->executeAsynchronousQuery(empty, callerQueue_, block); },
         "TPTilesManagerClient: executeAsynchronousQuery, please specify, TPTilesManagerClientKeyDataType",
         kTPLogCategoryClient},
        {"query dataType not a string",
         [&] { return client_->executeAsynchronousQuery(dict({{"dataType", num(1)}}), callerQueue_, block); },
         "TPTilesManagerClient: executeAsynchronousQuery, please specify, TPTilesManagerClientKeyDataType",
         kTPLogCategoryClient},
        {"query without block", [&] { return client_->executeAsynchronousQuery(typed, callerQueue_, nullptr); },
         "TPTilesManagerClient: executeAsynchronousQuery, responseBlock is nil", kTPLogCategoryClient},
        {"query without queue", [&] { return client_->executeAsynchronousQuery(typed, nullptr, block); }, nullptr, 0},
        {"hint without dataType", [&] { return client_->precacheHint(empty, callerQueue_, block); },
         "TPTilesManagerClient: precacheHint, please specify, TPTilesManagerClientKeyDataType", kTPLogCategoryClient},
        {"hint without lat", [&] { return client_->precacheHint(typed, callerQueue_, block); },
         "TPTilesManagerClient: precacheHint, please specify, TPTilesManagerClientKeyLatitude", kTPLogCategoryClient},
        {"hint without lon", [&] { return client_->precacheHint(typedLat, callerQueue_, block); },
         "TPTilesManagerClient: precacheHint, please specify, TPTilesManagerClientKeyLongitude", kTPLogCategoryClient},
        {"hint without block", [&] { return client_->precacheHint(hint, callerQueue_, nullptr); },
         "TPTilesManagerClient: precacheHint, responseBlock is nil", kTPLogCategoryClient},
        {"hint without queue", [&] { return client_->precacheHint(hint, nullptr, block); },
         "TPTilesManagerClient: precacheHint, queue is nil", kTPLogCategoryClient},
        {"register without name", [&] { return client_->registerTo(empty, callerQueue_, block); },
         "TPTilesManagerClient: registerTo, please specify, TPTilesManagerClientKeyNotification",
         kTPLogCategoryClient},
        {"register without block", [&] { return client_->registerTo(named, callerQueue_, nullptr); },
         "TPTilesManagerClient: registerTo, responseBlock is nil", kTPLogCategoryClient},
        {"register without queue", [&] { return client_->registerTo(named, nullptr, block); },
         "TPTilesManagerClient: registerTo, queue is nil", kTPLogCategoryClient},
        {"unregister without name", [&] { return client_->unregisterFrom(empty); },
         "TPTilesManagerClient: unregisterFrom, please specify, TPTilesManagerClientKeyNotification",
         kTPLogCategoryUtility},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh capture for each row, so that the entries counted below belong to this call
        // alone.
        TPLogCapture log;
        EXPECT_FALSE(row.call());
        auto entries = log.entries();
        if (!row.message) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        // An ASSERT rather than an EXPECT, because entries[0] is read next and the list may be
        // empty.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].message, row.message);
        EXPECT_EQ(entries[0].category, row.category);
        EXPECT_EQ(entries[0].word, TPLogLevelWord::ErrorNewStyle);
    }
    EXPECT_EQ(client_->registrationCount(), 0u);
    // A call that must not happen cannot be waited for, so the test allows 20 ms for a stray block
    // to arrive before it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(answers.calls().empty());
}

// Runs without the fixture, since it needs neither a service nor the test queues.
TEST(TilesSharedClient, IsOneObjectAndTheBadClientCallbackOnlyLogs) {
    TPLogCapture log;
    // The callback gets its client as a bare argument; for null it must log once and return
    // instead of using it.
    TPTilesManagerClient::_onServerIsUp(nullptr);
    EXPECT_EQ(log.count("TPTilesManagerClient: bad client"), 1u);
    // The fourth flag stands for the 17+ rating, in line with the order 4+, 9+, 12+, 17+ of
    // TPTilesArea. Both strings are part of the message format, so they are pinned literally.
    EXPECT_EQ(std::string(TPTilesManagerClientKeyLocalAppsAvailable_age_17plus), "availability.age4");
    EXPECT_EQ(std::string(TPTilesManagerClientReturnCode_DataNotAccessible), "rc.locked");
    const auto& a = TPTilesManagerClient::sharedClient();
    ASSERT_NE(a, nullptr);
    // Compares identity, not content: a second call must return the same object.
    EXPECT_EQ(a, TPTilesManagerClient::sharedClient());
    EXPECT_EQ(a->queue()->label(), "com.orvane.terraposd.desktop.TPTilesManagerClient");
}

}  // namespace
