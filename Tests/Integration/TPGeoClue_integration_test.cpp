// terraposd's GeoClue2 front against clients nobody here wrote: GeoClue's own
// demo (where-am-i, through libgeoclue) prints the daemon's fix, and the
// bus tools (busctl, gdbus) read the manager's properties, watch the client's
// signal and are refused another caller's client. Everything runs on a
// private bus: a dbus-daemon of the test's own, named by
// DBUS_SYSTEM_BUS_ADDRESS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Testing/TPPrivateBus.h"
#include "Testing/TPTestRuntime.h"
#include "Testing/TPDaemonProcess.h"

namespace {

// Runs the daemon's GeoClue2 service on a private bus and checks it through programs started from
// the shell, by matching the text they print. The fixture brings up the bus, points
// DBUS_SYSTEM_BUS_ADDRESS at it, starts terraposd with a fixed position, and lets a test begin
// only once the service name is owned; teardown goes the other way. The tests reach the bus by the
// inherited variable (the demo) or by an explicit address (busctl and gdbus). Every tool run is a
// separate process with its own bus connection, which the checks on client ownership depend on.
constexpr const char* kWhereAmI = "/usr/libexec/geoclue-2.0/demos/where-am-i";

// Output and exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
    // stderr is merged in because the tools report refusals there, and the tests look for those
    // words in the output.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = pipe ? pclose(pipe) : -1;
    // -1 stands for a command that did not exit normally. It also covers a failed popen, since
    // WIFEXITED(-1) is false.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class TPGeoClueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves dir_ empty, which TearDown uses to tell that the environment was not
        // touched.
        if (!TPPrivateBus::available()) GTEST_SKIP() << "dbus-daemon is not installed";
        dir_ = TPTestUseRuntimeDirectory("tp-geoclue");
        ASSERT_FALSE(dir_.empty());
        bus_ = std::make_unique<TPPrivateBus>(dir_, "system");
        ASSERT_TRUE(bus_->ready());
        address_ = bus_->address();
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        // Copied, because the setenv below may invalidate the pointer getenv returned. hadAddress_
        // keeps a variable that was unset apart from one that was set but empty.
        savedAddress_ = old ? old : "";
        hadAddress_ = old != nullptr;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
        daemon_ = std::make_unique<TPDaemonProcess>(TP_TERRAPOSD_PATH, dir_);
        daemon_->setExtraArguments({"--fixed", "59.9115,10.7336,50", "--geoclue"});
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
        // The name is taken just after the daemon's services start.
        for (int i = 0; i < 100 && !owned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The wait above makes at most 100 tries 50 ms apart, about 5 seconds plus the time busctl
        // itself takes.
        ASSERT_TRUE(owned()) << daemon_->log();
    }
    void TearDown() override {
        // The daemon goes first, so that it shuts down while its bus is still there.
        daemon_.reset();
        bus_.reset();
        // TearDown also runs after a skipped SetUp. Without this test, hadAddress_ would still be
        // false and the caller's own variable would be unset.
        if (!dir_.empty()) {
            hadAddress_ ? setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress_.c_str(), 1)
                        : unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    // busctl exits with a failure while nobody owns the name, so only the status counts and the
    // output is dropped.
    bool owned() {
        return run("busctl --address=" + address_ + " status org.freedesktop.GeoClue2 >/dev/null").second == 0;
    }
    // Returns the text alone. A failed call shows up as an error message in it, not as a status.
    std::string busctl(const std::string& arguments) {
        return run("busctl --address=" + address_ + " " + arguments).first;
    }

    std::string dir_, address_, savedAddress_;
    bool hadAddress_ = false;
    std::unique_ptr<TPPrivateBus> bus_;
    std::unique_ptr<TPDaemonProcess> daemon_;
};

TEST_F(TPGeoClueTest, GeoCluesOwnDemoPrintsTheDaemonsFix) {
    if (access(kWhereAmI, X_OK) != 0) GTEST_SKIP() << kWhereAmI << " is not installed (geoclue-2-demo)";
    // The demo ends by itself after the 3 seconds of -t. If it hangs, timeout ends it with status
    // 124, which fails the check below.
    const auto [out, status] = run(std::string("timeout 20 ") + kWhereAmI + " -t 3");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Latitude:    59.911500"), std::string::npos) << out;
    EXPECT_NE(out.find("Longitude:   10.733600"), std::string::npos) << out;
    EXPECT_NE(out.find("Accuracy:    50.000000 meters"), std::string::npos) << out;
    EXPECT_EQ(out.find("Altitude"), std::string::npos) << "a fix without altitude shows none: " << out;
}

TEST_F(TPGeoClueTest, BusToolsSeeTheInterfacePropertiesAndSignal) {
    // The manager as GeoClue2 publishes it.
    const std::string manager = busctl("introspect org.freedesktop.GeoClue2 /org/freedesktop/GeoClue2/Manager");
    for (const char* member : {".GetClient", ".CreateClient", ".DeleteClient", ".AddAgent", ".InUse",
                               ".AvailableAccuracyLevel"})
        EXPECT_NE(manager.find(member), std::string::npos) << member << "\n" << manager;
    // busctl prints the type signature and then the value, so the comparison covers both.
    EXPECT_EQ(busctl("get-property org.freedesktop.GeoClue2 /org/freedesktop/GeoClue2/Manager "
                     "org.freedesktop.GeoClue2.Manager AvailableAccuracyLevel"),
              "u 8\n");
    EXPECT_EQ(busctl("get-property org.freedesktop.GeoClue2 /org/freedesktop/GeoClue2/Manager "
                     "org.freedesktop.GeoClue2.Manager InUse"),
              "b false\n");

    // A client goes away with the caller that made it.
    const std::string made = busctl("call org.freedesktop.GeoClue2 /org/freedesktop/GeoClue2/Manager "
                                    "org.freedesktop.GeoClue2.Manager CreateClient");
    ASSERT_EQ(made.rfind("o \"/org/freedesktop/GeoClue2/Client/", 0), 0u) << made;
    // Cuts the path out of `o "<path>"` and its newline: 3 characters in front and 2 behind. With
    // a 34-character path the output has 39 characters, and 39 - 5 = 34.
    const std::string gone = made.substr(3, made.size() - 5);
    // The busctl that created the client has exited and its connection is closed, so a second
    // busctl must no longer find the object.
    EXPECT_NE(busctl("introspect org.freedesktop.GeoClue2 " + gone).find("Unknown object"), std::string::npos);

    // While GeoClue's demo holds a started client: LocationUpdated on the bus,
    // InUse true, and its client refused to anybody else.
    if (access(kWhereAmI, X_OK) != 0) GTEST_SKIP() << "where-am-i is not installed: no client to watch";
    const std::string monitorLog = dir_ + "/monitor.log";
    const pid_t monitor = fork();
    if (monitor == 0) {
        const int out = ::open(monitorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        execlp("gdbus", "gdbus", "monitor", "--address", address_.c_str(), "--dest", "org.freedesktop.GeoClue2",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    // Signals are not replayed to late listeners, so the monitor gets time to subscribe before the
    // demo causes any.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    FILE* demo = popen((std::string("timeout 20 ") + kWhereAmI + " -t 3").c_str(), "r");
    ASSERT_NE(demo, nullptr);
    std::string demoOut, path;
    char line[512];
    // Stops reading as soon as the path is known, which leaves the demo running with its client
    // for the checks below.
    while (path.empty() && fgets(line, sizeof line, demo)) {
        demoOut += line;
        const std::string text = line;
        // The label is 15 characters long and the line ends in a newline, hence 16 off the length:
        // a 50-character line gives a 34-character path.
        if (text.rfind("Client object: ", 0) == 0) path = text.substr(15, text.size() - 16);
    }
    ASSERT_FALSE(path.empty()) << demoOut;
    // Gives the demo time to start its client, yet leaves most of its 3 seconds for the checks
    // that need it alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(busctl("get-property org.freedesktop.GeoClue2 /org/freedesktop/GeoClue2/Manager "
                     "org.freedesktop.GeoClue2.Manager InUse"),
              "b true\n");
    const std::string refused = busctl("set-property org.freedesktop.GeoClue2 " + path +
                                       " org.freedesktop.GeoClue2.Client DesktopId s intruder");
    EXPECT_NE(refused.find("Access denied"), std::string::npos) << refused;  // busctl's words for AccessDenied
    // The same refusal for a method call, this time through gdbus, which shows the daemon's own
    // message and exits with a failure.
    const auto [stopped, status] = run("gdbus call --address " + address_ + " --dest org.freedesktop.GeoClue2 "
                                       "--object-path " + path + " --method org.freedesktop.GeoClue2.Client.Stop");
    EXPECT_NE(stopped.find("AccessDenied: the client belongs to another caller"), std::string::npos) << stopped;
    EXPECT_NE(status, 0);
    while (fgets(line, sizeof line, demo)) demoOut += line;
    // The rest of the output is read first; pclose then waits for the demo to end.
    pclose(demo);
    EXPECT_NE(demoOut.find("Latitude:    59.911500"), std::string::npos) << "the demo was not disturbed: " << demoOut;
    kill(monitor, SIGTERM);
    // Reaped before the log is read, so nothing more can be written to it.
    waitpid(monitor, nullptr, 0);
    std::ifstream in(monitorLog);
    const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first update has no earlier location to name, so its old path is "/". The new one,
    // checked next, lies under Location/.
    EXPECT_NE(seen.find("org.freedesktop.GeoClue2.Client.LocationUpdated (objectpath '/'"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("objectpath '/org/freedesktop/GeoClue2/Location/"), std::string::npos) << seen;
}

}  // namespace
