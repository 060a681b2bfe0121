// Test support for the system functions (header only, for *_test.cpp files):
// a stand-in daemon that serves every RPC routine on ".spi" and
// ".synchronous" in the fixture's private runtime directory, records each
// request it decodes and answers as the test scripts it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "MiG/TPMigServer.h"
#include "MiG/TPMigServicePort.h"
#include "System/Base/TPThreadAnnotations.h"
#include "Testing/TPPortTestSupport.h"

class TPFakeDaemon {
public:
    using Answer = std::function<int32_t(const TPMigRequest& request, TPMigReplyOutputs& outputs)>;

    // A request as received, with the service it came to.
    struct Received {
        TPMigService service = TPMigService::Agent;
        TPMigRequest request;
    };

    TPFakeDaemon() {
        spi_ = TPMigServer::listen(kTPMigSpiServiceName, true, queue_, makeServer(TPMigService::Spi));
        synchronous_ = TPMigServer::listen(kTPMigSynchronousServiceName, true, queue_,
                                           makeServer(TPMigService::Synchronous));
    }
    ~TPFakeDaemon() {
        spi_.reset();
        synchronous_.reset();
    }

    std::shared_ptr<TPMigServer> makeServer(TPMigService service) {
        auto mig = std::make_shared<TPMigServer>();
        for (size_t i = 0; i < kTPMigRoutineCount; ++i) {
            mig->setRoutine(kTPMigRoutines[i].id, [this, service](const TPMigRequest& r, TPMigReplyOutputs& out) {
                Answer answer;
                {
                    TPLockGuard lock(mutex_);
                    seen_.push_back({service, r});
                    auto it = answers_.find(r.routine->id);
                    if (it != answers_.end()) answer = it->second;
                }
                if (answer) return answer(r, out);
                out.value = 1;
                return 0;
            });
        }
        return mig;
    }

    bool listening() const { return spi_ && synchronous_; }

    // Scripts the body of routine `id` (replacing the default: RetCode 0,
    // value 1, nothing else).
    void answer(int32_t id, Answer answer) {
        TPLockGuard lock(mutex_);
        answers_[id] = std::move(answer);
    }
    // Answers routine `id` with a fixed RetCode and outputs.
    void answerWith(int32_t id, int32_t retCode, TPMigReplyOutputs outputs = {}) {
        answer(id, [retCode, outputs](const TPMigRequest&, TPMigReplyOutputs& out) {
            out = outputs;
            return retCode;
        });
    }

    // Every request received so far, oldest first.
    std::vector<Received> requests() {
        TPLockGuard lock(mutex_);
        return seen_;
    }
    size_t requestCount() { return requests().size(); }
    // The last request, waiting a little for one-way requests still on their
    // way when `count` requests are expected.
    Received last(size_t expectedCount = 0) {
        for (int i = 0; i < 400 && requestCount() < expectedCount; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto all = requests();
        return all.empty() ? Received{} : all.back();
    }

private:
    TPStdMutex mutex_;
    std::vector<Received> seen_ TP_GUARDED_BY(mutex_);
    std::map<int32_t, Answer> answers_ TP_GUARDED_BY(mutex_);
    std::shared_ptr<TPDispatchQueue> queue_ = TPDispatchQueue::create("tp.sysfn.fake-daemon");
    std::unique_ptr<TPPortServer> spi_, synchronous_;
};

// The port fixture with an empty port cache before and after each test.
class TPSystemFunctionsTestFixture : public TPPortTestFixture {
protected:
    void SetUp() override {
        TPPortTestFixture::SetUp();
        TPServicePortCacheClear();
    }
    void TearDown() override {
        TPServicePortCacheClear();
        TPPortTestFixture::TearDown();
    }
};
