// Test support for the manager's region, ranging and deferred-update tests
// (header only, for *_test.cpp files): a manager created on a thread that
// runs its run loop, against the C client's stand-in registration service,
// and a delegate that records every call as one line of text.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "Testing/TPClientTestSupport.h"
#include "Framework/Terrapos/TPLocationManager.h"
#include "Framework/Terrapos/TPLocationManagerInternal.h"

// Records delegate calls as text, e.g. "enter+loc r1 47.5", "state 1 r1",
// "fail r1 kTPErrorDomain 5", "rangeFail 11:22:33:44:55:66 17".
class TPDelegateCallLog {
public:
    // Hands back a copy taken under the lock, so a test can walk the lines while the manager's
    // thread goes on appending.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Takes the lock through calls(), so it must not be called with mutex_ held.
    size_t size() { return calls().size(); }
    // Counts all lines since the last clear(), not just new ones: with two lines already logged,
    // waitFor(2) is met at once and waitFor(3) waits for one more.
    bool waitFor(size_t count, double seconds = 5.0) {
        return TPWaitUntil([&] { return size() >= count; }, seconds);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        errors_.clear();
    }
    std::vector<TPErrorRef> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    // One inner list per didRangePeers call, in call order; a call with no peers adds an empty
    // list.
    std::vector<std::vector<_TPRangingPeerDistanceRef>> ranged() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ranged_;
    }

    // Keeps a null region ("none") apart from a region whose identifier is null ("?").
    static std::string name(const TPRegionRef& region) {
        if (!region) return "none";
        TPStringRef identifier = region->identifier();
        return identifier ? identifier->str() : "?";
    }
    static std::string errorText(const TPErrorRef& error) {
        if (!error) return "none";
        return error->domain() + " " + std::to_string(error->code());
    }

    // A delegate implementing the methods whose names are listed (all when
    // the list is empty).
    TPLocationManagerDelegate delegate(const std::vector<std::string>& only = {}) {
        // Compares by text, so a misspelled name matches nothing and just leaves that callback
        // unset.
        auto want = [&](const char* method) {
            if (only.empty()) return true;
            for (auto& m : only)
                if (m == method) return true;
            return false;
        };
        // Callbacks not asked for stay unset, which lets a test offer, say, didEnterRegion without
        // didEnterRegionWithLocation. Those that are set capture this log by pointer, so it must
        // outlive every copy of the delegate.
        TPLocationManagerDelegate d;
        if (want("didEnterRegionWithLocation"))
            d.didEnterRegionWithLocation = [this](TPLocationManager&, const TPRegionRef& r, const TPLocationRef& l) {
                // std::to_string writes six decimals, so latitude 47.5 for region r1 gives
                // "enter+loc r1 47.500000"; a null location gives "none".
                add("enter+loc " + name(r) + " " + (l ? std::to_string(l->coordinate().latitude) : "none"));
            };
        if (want("didEnterRegion"))
            d.didEnterRegion = [this](TPLocationManager&, const TPRegionRef& r) { add("enter " + name(r)); };
        if (want("didExitRegionWithLocation"))
            d.didExitRegionWithLocation = [this](TPLocationManager&, const TPRegionRef& r, const TPLocationRef& l) {
                add("exit+loc " + name(r) + " " + (l ? std::to_string(l->coordinate().latitude) : "none"));
            };
        if (want("didExitRegion"))
            d.didExitRegion = [this](TPLocationManager&, const TPRegionRef& r) { add("exit " + name(r)); };
        if (want("didDetermineStateForRegion"))
            d.didDetermineStateForRegion = [this](TPLocationManager&, int state, const TPRegionRef& r) {
                add("state " + std::to_string(state) + " " + name(r));
            };
        if (want("monitoringDidFailForRegionWithError"))
            d.monitoringDidFailForRegionWithError = [this](TPLocationManager&, const TPRegionRef& r,
                                                           const TPErrorRef& e) {
                // The error is stored before the line is added, so a test that waited for the line
                // with waitFor() finds the error in errors().
                addError(e);
                add("fail " + name(r) + " " + errorText(e));
            };
        if (want("didStartMonitoringForRegion"))
            d.didStartMonitoringForRegion = [this](TPLocationManager&, const TPRegionRef& r) { add("start " + name(r)); };
        if (want("didRangePeers"))
            d.didRangePeers = [this](TPLocationManager&, const std::vector<_TPRangingPeerDistanceRef>& peers) {
                {
                    // The inner scope releases the lock before add() takes it again; std::mutex is
                    // not recursive, so holding it across that call would deadlock.
                    std::lock_guard<std::mutex> lock(mutex_);
                    ranged_.push_back(peers);
                }
                add("ranged " + std::to_string(peers.size()));
            };
        if (want("rangingDidFailForPeerWithError"))
            d.rangingDidFailForPeerWithError = [this](TPLocationManager&, const _TPRangingPeerRef& p,
                                                      const TPErrorRef& e) {
                addError(e);
                add("rangeFail " + (p ? p->getMacAddressAsString() : std::string("none")) + " " + errorText(e));
            };
        if (want("didUpdateLocations"))
            d.didUpdateLocations = [this](TPLocationManager&, const std::vector<TPLocationRef>& l) {
                add("locations " + std::to_string(l.size()));
            };
        if (want("didFinishDeferredUpdatesWithError"))
            d.didFinishDeferredUpdatesWithError = [this](TPLocationManager&, const TPErrorRef& e) {
                // A null error is stored too, so errors() can hold null entries; the line then
                // reads "deferred none".
                addError(e);
                add("deferred " + errorText(e));
            };
        return d;
    }

private:
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    void addError(const TPErrorRef& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(e);
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<TPErrorRef> errors_;
    std::vector<std::vector<_TPRangingPeerDistanceRef>> ranged_;
};

// A manager on its own run-loop thread, registered with the stand-in service.
class TPLocationManagerFixture : public TPClientTestFixture {
protected:
    // The service starts before the manager is created, so it is there to receive the
    // registration. Waiting for that message means each test body begins with a registered client.
    void SetUp() override {
        TPClientTestFixture::SetUp();
        ASSERT_TRUE(service_.start());
        thread_.perform([this] {
            manager_ = TPLocationManager::initWithEffectiveBundleIdentifier(TPStr("com.example.regions"));
        });
        ASSERT_NE(manager_, nullptr);
        ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegistration));
    }
    // The manager is released on its own thread, which therefore has to be joined afterwards, and
    // the service stops only once its client is gone. GoogleTest also runs this after a failed
    // SetUp, when manager_ may be null; the reset is then a no-op.
    void TearDown() override {
        thread_.perform([this] { manager_.reset(); });
        thread_.join();
        service_.stop();
        TPLocationManagerDetail::setPlatformFactsForTesting(nullptr);
        TPClientTestFixture::TearDown();
    }

    // On the manager's thread, between events: the delegate is not locked.
    void setDelegate(const TPLocationManagerDelegate& delegate) {
        // The manager is given the address of delegate_, not of the argument, so the caller may
        // pass a temporary. Overwriting the copy on the manager's thread keeps its callbacks from
        // changing while one of them runs.
        thread_.perform([&] {
            delegate_ = delegate;
            manager_->setDelegate(&delegate_);
        });
    }
    // Waits until the manager's run loop has run everything queued so far
    // (twice: a delivery may queue one more block).
    void settle() {
        // The first call waits behind the blocks already queued, the second behind a block that
        // one of those added. A block queued by that added block may still be pending on return.
        thread_.perform([] {});
        thread_.perform([] {});
    }
    // A message that went out after everything sent before it.
    void barrier() {
        // Waiting for one more than the present count keeps earlier messages of this kind from
        // satisfying the wait: with two already received, it waits for the third. A failed ASSERT
        // leaves only this helper, and the calling test carries on.
        size_t before = service_.count(kTPConnectionMessageRegisterAsLocationClient);
        manager_->registerAsLocationClient();
        ASSERT_TRUE(service_.waitFor(kTPConnectionMessageRegisterAsLocationClient, before + 1));
    }
    // Needs a live manager, as neither pointer is checked.
    TPLocationManagerInternal& internal() { return *manager_->internalForTesting(); }

    TPFakeRegistrationService service_;
    TPClientTestThread thread_;
    TPLocationManagerRef manager_;
    TPLocationManagerDelegate delegate_;
    TPDelegateCallLog calls_;
};
