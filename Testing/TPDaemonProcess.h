// A terraposd process for end-to-end tests and benchmarks: started with
// fork+exec in a private runtime directory, driven through its control
// service, stopped with SIGTERM (then SIGKILL) or killed outright.
//
// The caller's environment must already point TERRAPOS_SYSTEM_RUNTIME_DIR
// and XDG_RUNTIME_DIR at <dir>/system and <dir>/user (what --runtime-dir
// gives the daemon), so that the caller's clients find it.
//
// Built with sanitizers (TERRAPOS_SANITIZED), every daemon that ends has its
// stderr read for a sanitizer report (a leak found at its exit, an error that
// ended it), and a daemon that has to be killed after SIGTERM never ran its
// leak check: both go to TPChildReportHandler(), which test programs point
// at a test failure. TPCheckChildOutput does the same for any other child.
//
// Thread rule: one thread at a time per object.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Protocol/TPProtocolNames.h"
#include "Protocol/TPClientTypes.h"
#include "Shared/Foundation/TPNameValuePair.h"
#include "System/Dispatch/TPDispatchQueue.h"
#include "System/IPC/TPIPCConnection.h"
#include "System/IPC/TPIPCPaths.h"
#include "Testing/TPWaitUntil.h"

// What the control service reports about one session.
struct TPDaemonSessionInfo {
    uint64_t id = 0;
    bool registered = false;
    std::string uuid;
    std::map<std::string, long> received;
    std::map<std::string, long> ignored;
    std::vector<std::string> recent;
    std::map<std::string, TPNameValuePair> subscriptions;

    long count(const std::string& name) const {
        auto it = received.find(name);
        return it == received.end() ? 0 : it->second;
    }
};

// The first sanitizer report in `text` (up to 60 lines from its first line),
// or "" when there is none.
inline std::string TPSanitizerReportIn(const std::string& text) {
    size_t at = std::string::npos;
    for (const char* marker : {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "ERROR: UndefinedBehaviorSanitizer",
                               ": runtime error: "}) {
        const size_t found = text.find(marker);
        if (found != std::string::npos && found < at) at = found;
    }
    if (at == std::string::npos) return {};
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = start;
    for (int lines = 0; lines < 60 && end != std::string::npos && end < text.size(); ++lines) {
        end = text.find('\n', end);
        if (end != std::string::npos) ++end;
    }
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Called with the child's name and what is wrong with it. Unset, the text
// goes to stderr (benchmarks, the soak program); the integration tests set it
// to fail the running test.
using TPChildReport = std::function<void(const std::string& child, const std::string& problem)>;
inline TPChildReport& TPChildReportHandler() {
    static TPChildReport handler;
    return handler;
}

inline void TPReportChildProblem(const std::string& child, const std::string& problem) {
    if (const TPChildReport& handler = TPChildReportHandler()) {
        handler(child, problem);
    } else {
        std::fprintf(stderr, "%s: %s\n", child.c_str(), problem.c_str());
    }
}

// Reads the output file `path` of a child that has ended and reports any
// sanitizer report in it. Only in sanitizer builds: elsewhere there are none.
inline void TPCheckChildOutput(const std::string& child, const std::string& path) {
#ifdef TERRAPOS_SANITIZED
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    const std::string report = TPSanitizerReportIn(text);
    if (!report.empty()) TPReportChildProblem(child, "sanitizer report in " + path + ":\n" + report);
#else
    (void)child;
    (void)path;
#endif
}

class TPDaemonProcess {
public:
    TPDaemonProcess(std::string executable, std::string runtimeDir)
        : executable_(std::move(executable)),
          runtimeDir_(std::move(runtimeDir)),
          queue_(TPDispatchQueue::create("terraposd.control.client")) {}
    ~TPDaemonProcess() { stop(); }

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    const std::string& logPath() const { return logPath_; }
    // Further arguments for the next start() (a location source, a config).
    void setExtraArguments(std::vector<std::string> args) { extraArgs_ = std::move(args); }
    // A program the daemon is started through (for example prlimit and its
    // options, ending in "--"); it must exec the daemon in its own process.
    void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

    // Starts the daemon and waits until its control service answers (which
    // it offers only after the registration service and its notification).
    bool start(double seconds = 10.0) {
        if (pid_ > 0) return false;
        logPath_ = runtimeDir_ + "/terraposd." + std::to_string(++starts_) + ".log";
        std::string stateDir = runtimeDir_ + "/state";
        // Every level: the tests read info and warning lines in the log.
        std::vector<std::string> args = launcher_;
        args.insert(args.end(),
                    {executable_, "--foreground", "--verbose", "--runtime-dir", runtimeDir_, "--state-dir", stateDir});
        args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int log = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0) return false;
        pid_t child = fork();
        if (child < 0) {
            close(log);
            return false;
        }
        if (child == 0) {
            // Only async-signal-safe calls between fork and exec.
            dup2(log, STDERR_FILENO);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(log);
        pid_ = child;
        logChecked_ = false;
        bool ready = TPWaitUntil(
            [&] {
                if (!alive()) return true;
                // A socket left by a killed daemon still exists: asking is
                // what tells a live service from a stale one.
                if (access(TPIPCServicePath("com.orvane.terraposd.control", false).c_str(), F_OK) != 0) return false;
                return control("ListSessions", nullptr, 1.0) != nullptr;
            },
            seconds);
        return ready && alive();
    }

    // SIGTERM, then SIGKILL after `seconds` (under the sanitizers at least
    // 30 s, which the leak check at exit may need on a loaded machine). The
    // exit status, or -1.
    int stop(double seconds = 5.0) {
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
#ifdef TERRAPOS_SANITIZED
        seconds = std::max(seconds, 30.0);
#endif
        bool exited = waitExit(seconds, &status);
        if (!exited) {
            kill(pid_, SIGKILL);
            waitExit(30.0, &status);
#ifdef TERRAPOS_SANITIZED
            TPReportChildProblem(executable_, "did not exit on SIGTERM within " + std::to_string(seconds) +
                                                  " s and was killed: its leak check never ran");
#endif
        }
        pid_ = -1;
        checkLog();
        return status;
    }

    // Kills the daemon with `signal` and reaps it.
    void kill9() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitExit(30.0, &status);
        pid_ = -1;
        checkLog();
    }

    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            checkLog();
            return false;
        }
        return true;
    }

    // One control command; null when the service does not answer.
    TPDictionaryRef control(const std::string& command, const TPDictionaryRef& arguments = nullptr,
                            double seconds = 10.0) {
        auto request = arguments ? arguments->mutableCopy() : TPDictionary::create();
        request->set("Command", TPStr(command));
        auto connection = TPIPCConnection::createClient("com.orvane.terraposd.control", false, queue_);
        if (!connection) return nullptr;
        connection->setEventHandler([](const TPIPCEvent&) {});
        connection->resume();
        TPErrorRef error;
        TPDictionaryRef reply = connection->sendWithReplySync(request, seconds, &error);
        connection->cancel();
        return reply;
    }

    // Pushes `record` through the control service as if the source had
    // produced it: the number of sessions it was handed to, -1 when the
    // daemon did not answer.
    long pushLocation(const TPClientLocation& record) {
        auto args = TPDictionary::create();
        args->set("Record", TPData::create(&record, sizeof record));
        auto reply = control("PushLocation", args);
        auto sent = reply ? reply->getAs<TPNumber>("Sent") : nullptr;
        return sent ? static_cast<long>(sent->int64Value()) : -1;
    }

    // Whether a registered session is subscribed to locations.
    bool hasLocationSubscriber() {
        for (const auto& s : sessions()) {
            auto it = s.subscriptions.find(kTPConnectionMessageLocation);
            bool subscribe = false;
            if (s.registered && it != s.subscriptions.end() &&
                it->second.get(kTPConnectionMessageSubscribeKey, subscribe) && subscribe)
                return true;
        }
        return false;
    }

    std::vector<TPDaemonSessionInfo> sessions() {
        std::vector<TPDaemonSessionInfo> out;
        TPDictionaryRef reply = control("ListSessions");
        auto list = reply ? reply->getAs<TPArray>("Sessions") : nullptr;
        if (!list) return out;
        for (const auto& item : list->items()) {
            auto entry = TPCast<TPDictionary>(item);
            if (!entry) continue;
            TPDaemonSessionInfo info;
            if (auto id = entry->getAs<TPNumber>("Id")) info.id = id->uint64Value();
            if (auto r = entry->getAs<TPBoolean>("Registered")) info.registered = r->value();
            if (auto u = entry->getAs<TPString>("UUID")) info.uuid = u->str();
            auto counts = [&](const char* key, std::map<std::string, long>& to) {
                if (auto d = entry->getAs<TPDictionary>(key))
                    for (const auto& [name, value] : d->entries())
                        if (auto n = TPCast<TPNumber>(value)) to[name] = static_cast<long>(n->int64Value());
            };
            counts("Received", info.received);
            counts("Ignored", info.ignored);
            if (auto recent = entry->getAs<TPArray>("Recent"))
                for (const auto& n : recent->items())
                    if (auto s = TPCast<TPString>(n)) info.recent.push_back(s->str());
            if (auto subs = entry->getAs<TPDictionary>("Subscriptions"))
                for (const auto& [name, value] : subs->entries())
                    if (auto data = TPCast<TPData>(value)) {
                        TPNameValuePair payload;
                        if (payload.deserialize(data->vector())) info.subscriptions[name] = payload;
                    }
            out.push_back(std::move(info));
        }
        return out;
    }

    // Sends message `name` with `payload` to session `id` (0: every
    // registered session); the number of sessions reached, or -1.
    long sendMessage(const std::string& name, const TPNameValuePair& payload, uint64_t id = 0) {
        auto args = TPDictionary::create();
        args->set("Name", TPStr(name));
        TPNameValuePair::Data bytes;
        if (payload.getDictionary() && payload.serializeBinary(bytes)) args->set("Payload", TPData::create(bytes));
        if (id) args->set("Session", TPNumber::createUInt64(id));
        TPDictionaryRef reply = control("SendMessage", args);
        auto sent = reply ? reply->getAs<TPNumber>("Sent") : nullptr;
        return sent ? static_cast<long>(sent->int64Value()) : -1;
    }

    std::string log() const {
        std::string text;
        if (FILE* f = fopen(logPath_.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            fclose(f);
        }
        return text;
    }

private:
    // Once per start, after the daemon has ended.
    void checkLog() {
        if (logChecked_ || logPath_.empty()) return;
        logChecked_ = true;
        TPCheckChildOutput(executable_, logPath_);
    }

    bool waitExit(double seconds, int* status) {
        return TPWaitUntil(
            [&] {
                pid_t r = waitpid(pid_, status, WNOHANG);
                return r == pid_ || (r < 0 && errno == ECHILD);
            },
            seconds);
    }

    const std::string executable_;
    const std::string runtimeDir_;
    const std::shared_ptr<TPDispatchQueue> queue_;
    pid_t pid_ = -1;
    int starts_ = 0;
    std::string logPath_;
    bool logChecked_ = true;  // whether the current log was checked for sanitizer reports
    std::vector<std::string> extraArgs_;
    std::vector<std::string> launcher_;
};
