// User notices reach a person: through a real session bus to a notification
// server, or, with no bus, to the system log; an installed handler overrides.
#include "Shared/Logging/TPUserNotice.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef TERRAPOS_HAVE_JOURNAL
#include <systemd/sd-bus.h>
#endif

#include "System/Log/TPSystemLog.h"
#include "Testing/TPPrivateBus.h"
#include "Testing/TPWaitUntil.h"

namespace fs = std::filesystem;

namespace {

struct Notify {
    // One received call. The starting urgency 0 and expiry -2 differ from the 2 and 0 the test
    // expects, so a value that was not read shows up as a failure.
    std::string app, summary, body;
    uint8_t urgency = 0;
    int32_t expire = -2;
};

#ifdef TERRAPOS_HAVE_JOURNAL
// A private session bus (a real dbus-daemon) with a notification server on it.
class NotificationServer {
public:
    // The thread starts in the body, not the initializer list, because stop_, ready_ and mutex_
    // are declared after serving_ and must exist before serve() uses them.
    explicit NotificationServer(const std::string& dir) : bus_(dir, "session") {
        address_ = bus_.address();
        serving_ = std::thread([this] { serve(); });
        // Waits until the service name is owned or setup has failed; a notice sent earlier would
        // find no server.
        TPWaitUntil([this] { return ready_.load() != 0; });
    }
    // The thread must end before the members it uses are destroyed. bus_ is declared first and so
    // goes last, after the connection to it is closed.
    ~NotificationServer() {
        stop_ = true;
        if (serving_.joinable()) serving_.join();
    }
    bool ready() const { return ready_ == 1; }
    const std::string& address() const { return address_; }
    // Returns a copy, because the serving thread may append while the test looks at the result.
    std::vector<Notify> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    // Runs on the serving thread, called from sd_bus_process. It must read the arguments in
    // signature order, since each read moves the message's position forward.
    static int onNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<NotificationServer*>(userdata);
        Notify n;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        uint32_t replaces = 0;
        if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0) return -EINVAL;
        // The pointers refer to memory owned by the message, so the texts are copied before it is
        // released.
        n.app = app, n.summary = summary, n.body = body;
        // The actions are not checked, but they must be stepped over to reach the hints.
        sd_bus_message_skip(m, "as");
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            // The value has to be consumed in either case, or leaving the dictionary entry would
            // fail.
            if (std::string(key) == "urgency")
                sd_bus_message_read(m, "v", "y", &n.urgency);
            else
                sd_bus_message_skip(m, "v");
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        sd_bus_message_read(m, "i", &n.expire);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            // Recorded before the reply goes out, so a sender that has its answer is already in
            // the list.
            self->received_.push_back(n);
        }
        // The reply is the notification id. The sender blocks on it and would time out without
        // one.
        return sd_bus_reply_method_return(m, "u", 1u);
    }

    void serve() {
        sd_bus* bus = nullptr;
        sd_bus_slot* slot = nullptr;
        // Static because sd-bus keeps using the table after registration.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        // Connects to the address directly, as the environment does not name this bus yet. The
        // object is registered before the name is requested, so whoever sees the name can already
        // call Notify.
        if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address_.c_str()) < 0 ||
            sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
            sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     vtable, this) < 0 ||
            sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
            ready_ = 2;
            sd_bus_unref(bus);
            return;
        }
        ready_ = 1;
        while (!stop_) {
            // A positive result means something was handled and more may wait, so it waits only
            // when the queue is drained.
            if (sd_bus_process(bus, nullptr) > 0) continue;
            // At most 50 ms, which is how soon stop_ is noticed on an idle bus.
            sd_bus_wait(bus, 50'000);
        }
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }

    TPPrivateBus bus_;
    std::string address_;
    std::thread serving_;
    std::atomic<bool> stop_{false};
    // 0 while starting, 1 when serving, 2 when setup failed. The constructor stops waiting on
    // either of the last two, and ready() accepts only 1.
    std::atomic<int> ready_{0};
    std::mutex mutex_;
    std::vector<Notify> received_;
};
#endif

// Gives each test its own directory and a controlled bus environment, and puts the process-wide
// state back afterwards: two environment variables, the notice handler and the log sink.
class TPUserNoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tpnotice.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
            const char* v = std::getenv(name);
            // An absent variable is kept as nullopt, so TearDown removes it again instead of
            // setting it to an empty text.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // Otherwise the bus of the person running the tests could be found through this directory.
        unsetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT, so a handler left installed does not reach the
        // next test.
        TPSetUserNoticeHandler({});
        TPSystemLogSetCaptureSink({});
        for (const auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        fs::remove_all(dir_);
    }
    std::string dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

#ifdef TERRAPOS_HAVE_JOURNAL
TEST_F(TPUserNoticeTest, ReachesTheDesktopThroughTheSessionBus) {
    if (!TPPrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    NotificationServer server(dir_);
    ASSERT_TRUE(server.ready());
    setenv("DBUS_SESSION_BUS_ADDRESS", server.address().c_str(), 1);

    TPDisplayUserNotice("Location ERROR", "could not write data - disk full");
    // Delivery happens on the notice queue, so the result is polled for.
    ASSERT_TRUE(TPWaitUntil([&] { return server.received().size() == 1; }));
    const Notify n = server.received()[0];
    EXPECT_EQ(n.app, "Terrapos");
    EXPECT_EQ(n.summary, "Location ERROR");
    EXPECT_EQ(n.body, "could not write data - disk full");
    EXPECT_EQ(n.urgency, 2);  // critical: the stop-alert level
    EXPECT_EQ(n.expire, 0);   // never expires

    // An installed handler takes the notices instead; removing it restores the
    // desktop.
    std::vector<std::string> handled;
    // Called directly inside TPDisplayUserNotice, on this thread, so the vector needs no lock and
    // the second notice no wait.
    TPSetUserNoticeHandler([&](const std::string& title, const std::string&) { handled.push_back(title); });
    TPDisplayUserNotice("Handled", "by the handler");
    TPSetUserNoticeHandler({});
    TPDisplayUserNotice("Again", "on the desktop");
    // Three notices were sent in all; a count of 2 with "Again" second shows that the handled one
    // did not reach the server.
    ASSERT_TRUE(TPWaitUntil([&] { return server.received().size() == 2; }));
    EXPECT_EQ(handled, std::vector<std::string>{"Handled"});
    EXPECT_EQ(server.received()[1].summary, "Again");
}
#endif

// No session bus and no terminal (as under a service manager): the journal.
TEST_F(TPUserNoticeTest, WithoutABusGoesToTheSystemLog) {
    if (isatty(STDERR_FILENO) == 1) GTEST_SKIP() << "stderr is a terminal: the notice would go there";
    // The address is set, so the first notice is queued for the desktop, but no socket exists
    // there. The failed connection sends it to the log from the queue.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
    std::mutex mutex;
    std::vector<std::string> records;
    // The sink can run on the queue's thread and on this one, hence the mutex. The type filter
    // leaves out records of other levels.
    TPSystemLogSetCaptureSink([&](const TPSystemLogRecord& r) {
        std::lock_guard<std::mutex> lock(mutex);
        if (r.type == TPSystemLogType::Error) records.push_back(r.message);
    });
    TPDisplayUserNotice("Location ERROR", "nobody listens on the bus");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // With both variables gone the notice is written on this thread, without the queue.
    TPDisplayUserNotice("Location ERROR", "there is no bus at all");
    EXPECT_TRUE(TPWaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size() == 2;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    // One record comes from the queue and one from this thread, so their order is not fixed.
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (std::vector<std::string>{"Location ERROR: nobody listens on the bus",
                                                 "Location ERROR: there is no bus at all"}));
}

}  // namespace
