/*
 * Routes a short alert either to an installed handler or to the default display.
 * TPDisplayUserNotice tries the handler first, on the caller's thread, and otherwise passes the
 * text to displayByDefault. That queues a desktop attempt when a session bus seems present and
 * writes locally when there is none or too many notices wait. A queued notice the desktop refuses
 * also ends in noticeLocally. The handler is guarded by a mutex; an atomic flag and an atomic
 * counter are shared without it.
 */
#include "Shared/Logging/TPUserNotice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#ifdef TERRAPOS_HAVE_JOURNAL
#include <systemd/sd-bus.h>
#endif

#include "Shared/Logging/TPLogSite.h"
#include "System/Base/TPThreadAnnotations.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/Log/TPSystemLog.h"

namespace {
TPStdMutex gNoticeMutex;
TPUserNoticeHandler gNoticeHandler TP_GUARDED_BY(gNoticeMutex);
// Lets a notice skip the mutex while no handler is installed. It is only a hint: the handler
// itself is checked again under the lock.
std::atomic<bool> gHasNoticeHandler{false};

// Notices waiting for the desktop; past the bound a notice takes the
// synchronous routes instead, so a stuck notification service costs memory
// for a handful of texts at most.
constexpr int kMaxPendingNotices = 16;
// Counts notices queued or being shown, since a job lowers it only after its display attempt ends.
std::atomic<int> gPendingNotices{0};

// An address in the environment is taken at its word, without connecting. Otherwise the bus must
// be a socket, such as /run/user/1000/bus when XDG_RUNTIME_DIR is /run/user/1000. A dead bus can
// pass; notifyDesktop then fails and the notice goes local.
bool sessionBusIsThere() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

#ifdef TERRAPOS_HAVE_JOURNAL
// org.freedesktop.Notifications.Notify: critical urgency (the stop-alert
// level), no actions, no icon, never expiring.
bool notifyDesktop(const std::string& title, const std::string& message) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    // Bounds the wait for the reply to 5 seconds, so a silent service ends in the local fallback.
    sd_bus_set_method_call_timeout(bus, 5'000'000);  // microseconds
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The arguments follow the signature. After the two texts, 0 is the number of actions and 1
    // the number of hints, then come that hint's key, variant type and value, and last the expiry.
    // The counts must match what follows them.
    const int r =
        sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i", "Terrapos", 0u,
                           "", title.c_str(), message.c_str(), 0, 1, "urgency", "y", static_cast<uint8_t>(2), 0);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return r >= 0;
}
#else
bool notifyDesktop(const std::string&, const std::string&) { return false; }
#endif

// The routes that need no other process: a terminal, else the system log.
void noticeLocally(const std::string& title, const std::string& message) {
    if (::isatty(STDERR_FILENO) == 1) {
        std::fprintf(stderr, "Terrapos: %s: %s\n", title.c_str(), message.c_str());
        return;
    }
    const std::string text = title + ": " + message;
    TPLogGetHandle(kTPLogCategoryGeneric)->write(TPSystemLogType::Error, text.c_str());
}

TPDispatchQueue& noticeQueue() {
    // Never destroyed: a notice may be posted while the process exits.
    static auto* queue = new std::shared_ptr<TPDispatchQueue>(
        TPDispatchQueue::create("com.orvane.terraposd.usernotice", TPDispatchQueue::background()));
    return **queue;
}

void displayByDefault(std::string title, std::string message) {
    if (sessionBusIsThere()) {
        // fetch_add returns the count before this notice: with 15 pending it is accepted as the
        // sixteenth, with 16 it is refused and the addition is undone below. The texts are moved
        // only on acceptance, so the local route still has them.
        if (gPendingNotices.fetch_add(1) < kMaxPendingNotices) {
            noticeQueue().async([title = std::move(title), message = std::move(message)] {
                if (!notifyDesktop(title, message)) noticeLocally(title, message);
                gPendingNotices.fetch_sub(1);
            });
            return;
        }
        gPendingNotices.fetch_sub(1);
    }
    noticeLocally(title, message);
}
}  // namespace

void TPDisplayUserNotice(const char* title, const char* message) {
    // Copies the texts, with null becoming empty, so the queued job does not depend on the
    // caller's buffers.
    std::string t = title ? title : "", m = message ? message : "";
    if (gHasNoticeHandler.load(std::memory_order_acquire)) {
        TPLockGuard lock(gNoticeMutex);
        if (gNoticeHandler) {
            // Runs with gNoticeMutex held, so a handler must not post a notice or set a handler
            // itself.
            gNoticeHandler(t, m);
            return;
        }
    }
    displayByDefault(std::move(t), std::move(m));
}

void TPSetUserNoticeHandler(TPUserNoticeHandler handler) {
    // Waits for a running handler call to finish. Once this returns, the old handler is not called
    // again.
    TPLockGuard lock(gNoticeMutex);
    gNoticeHandler = std::move(handler);
    gHasNoticeHandler.store(static_cast<bool>(gNoticeHandler), std::memory_order_release);
}
