// An impostor at the registration service's path while the real daemon is
// down: the connected client must refuse it before sending a byte, and find
// the real daemon again once it is back. The daemon's own start-up must
// neither follow a planted symlink nor take over a live impostor's name.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "Daemon/Core/TPConnectionClient.h"
#include "System/IPC/TPIPCIOLoop.h"
#include "System/IPC/TPIPCPaths.h"
#include "System/Log/TPSystemLog.h"
#include "System/Notify/TPNotify.h"
#include "System/Socket/TPUnixSocket.h"
#include "Testing/TPDaemonProcess.h"
#include "Testing/TPOpenDescriptors.h"
#include "Testing/TPDaemonTest.h"
#include "Testing/TPTestRuntime.h"

namespace {

constexpr const char* kRegistration = "kTPConnectionMessageRegistration";
constexpr const char* kLocation = "kTPConnectionMessageLocation";
constexpr const char* kWatchdog = "kTPConnectionMessageWatchdog";

// A listening socket at `path` (mode 0600), or -1.
int listenAt(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(fd, 8) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Accepts whatever waits on the listening socket `fd` and counts the
// connections that came from this process (the client under test); a
// daemon probing the name is another process.
int connectionsFromUs(int fd) {
    int ours = 0;
    for (int peer; (peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        TPUnixPeerCredentials cred;
        if (TPUnixSocketPeerCredentials(peer, cred) && cred.pid == getpid()) ++ours;
        close(peer);
    }
    return ours;
}

class TPImpostorTest : public TPDaemonTest {
protected:
    TPImpostorTest() : TPDaemonTest({.prefix = "tp-impostor"}) {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TPDaemonTest::SetUp());
        TPSystemLogSetCaptureSink([this](const TPSystemLogRecord& r) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(r.message);
        });
        noteOpenDescriptors();
    }

    void TearDown() override {
        expectCleanShutdown();
        daemon_.reset();
        TPSystemLogSetCaptureSink({});
        chmod((dir_ + "/system").c_str(), 0755);
        TPDaemonTest::TearDown();
    }

    bool waitLogged(const std::string& part, double seconds = 20.0) {
        return TPWaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(logMutex_);
                for (const auto& m : log_)
                    if (m.find(part) != std::string::npos) return true;
                return false;
            },
            seconds);
    }
    void clearLog() {
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.clear();
    }

    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(TPImpostorTest, ClientRefusesImpostorsWhileTheDaemonIsDownAndFindsItAgain) {
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
    const std::string service = kTPDaemonRegistrationServiceName;
    const std::string path = TPIPCServicePath(service, true);
    const std::string serviceDir = TPIPCRuntimeDirectory(true);
    const std::string elsewhere = dir_ + "/impostor.sock";

    auto queue = TPDispatchQueue::create("test.impostor.client");
    auto client = std::make_unique<TPConnectionClient>(service, queue, kRegistration);
    std::atomic<int> interruptions{0};
    client->setInterruptionHandler([&interruptions] { ++interruptions; });
    TPNameValuePair registration;
    registration.set("kTPConnectionMessageBundleIdentifierKey", std::string("com.example.impostor"));
    TPNameValuePair location;
    location.set("kTPConnectionMessageSubscribeKey", true);
    location.set("kTPConnectionMessageDesiredAccuracyKey", 100);
    location.set("kTPConnectionMessageDistanceFilterKey", 5.0);
    location.set("kTPConnectionMessageDynamicAccuracyReductionKey", false);
    ASSERT_TRUE(client->sendMessage(TPConnectionMessage(kRegistration, registration), true));
    ASSERT_TRUE(client->sendMessage(TPConnectionMessage(kLocation, location), true));
    // Answered once the daemon has handled everything sent before it.
    auto roundTrip = [&] {
        auto done = std::make_shared<std::atomic<int>>(0);
        client->sendMessageWithReply(TPConnectionMessage(kWatchdog), [done](std::shared_ptr<TPConnectionMessage> m) {
            done->store(m && m->getName() == kWatchdog ? 1 : -1);
        });
        return TPWaitUntil([&] { return done->load() != 0; }, 20.0) && done->load() == 1;
    };
    ASSERT_TRUE(roundTrip());

    struct Row {
        const char* name;
        bool needsRoot;
        // Puts the impostor in place (after the stale socket is gone); returns its listening socket.
        std::function<int()> plant;
        const char* refusal;  // why the client refuses it
        const char* daemonRefusal;  // why a daemon started beside it does not serve
        // Takes the impostor away again, so that the real daemon can serve.
        std::function<void(int listener)> remove;
    };
    const Row rows[] = {
        {"symlink to a socket the impostor listens on", false,
         [&] {
             int fd = listenAt(elsewhere);
             EXPECT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
             return fd;
         },
         "the service path is a symbolic link", "is not a socket",
         [&](int fd) {
             close(fd);
             unlink(path.c_str());
             unlink(elsewhere.c_str());
         }},
        {"socket in a world-writable directory without the sticky bit", false,
         [&] {
             EXPECT_EQ(chmod(serviceDir.c_str(), 0777), 0);
             return listenAt(path);
         },
         "world-writable without the sticky bit", "world-writable without the sticky bit",
         // The daemon refuses to serve from such a directory but leaves its
         // mode alone, so it is put right by hand; the dead socket is the
         // daemon's to replace.
         [&](int fd) {
             close(fd);
             chmod(serviceDir.c_str(), 0755);
         }},
        {"socket owned by another user", true,
         [&] {
             // Made aside and moved in, so that it never shows at the path with a trusted owner.
             int fd = listenAt(path + ".new");
             EXPECT_EQ(chown((path + ".new").c_str(), 65534, 65534), 0);
             EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
             return fd;
         },
         "owned by an untrusted user", "already offered",
         // A dead socket of another owner in the daemon's own directory is
         // replaced like any stale one.
         [&](int fd) { close(fd); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && geteuid() != 0) continue;
        clearLog();
        const int before = interruptions.load();
        daemon_->kill9();
        ASSERT_TRUE(TPWaitUntil([&] { return interruptions.load() > before; }));
        // The killed daemon's socket stays behind; the impostor replaces it.
        ASSERT_EQ(unlink(path.c_str()), 0);
        int impostor = row.plant();
        ASSERT_GE(impostor, 0);
        // Something to send: held while there is no trusted service.
        client->sendMessage(TPConnectionMessage(kWatchdog), false);
        // The impostor announces itself like a starting daemon would.
        ASSERT_TRUE(TPNotifyPost(service, true));
        EXPECT_TRUE(waitLogged("cannot reconnect to " + service + ": "));
        EXPECT_TRUE(waitLogged(row.refusal)) << row.refusal;
        EXPECT_EQ(connectionsFromUs(impostor), 0) << "the client connected to the impostor";

        // A daemon started now does not serve beside the impostor, and
        // changes nothing of it.
        struct stat planted {};
        ASSERT_EQ(lstat(path.c_str(), &planted), 0);
        EXPECT_FALSE(daemon_->start(20.0));
        EXPECT_NE(daemon_->log().find(row.daemonRefusal), std::string::npos) << daemon_->log();
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, planted.st_ino);
        EXPECT_EQ(after.st_mode, planted.st_mode);
        if (S_ISLNK(planted.st_mode)) {
            struct stat target {};
            ASSERT_EQ(stat(elsewhere.c_str(), &target), 0);
            EXPECT_EQ(target.st_mode & 0777, 0600u) << "the daemon changed the symlink's target";
        }
        EXPECT_EQ(connectionsFromUs(impostor), 0) << "the client connected to the impostor";

        row.remove(impostor);
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
        // The client reconnects, registers again and replays its subscription.
        ASSERT_TRUE(TPWaitUntil(
            [&] {
                auto sessions = daemon_->sessions();
                return sessions.size() == 1 && sessions[0].registered && sessions[0].count(kLocation) >= 1;
            },
            30.0));
        ASSERT_TRUE(roundTrip());
        EXPECT_TRUE(waitLogged("reconnected to " + service));
    }
    client.reset();
}

}  // namespace
