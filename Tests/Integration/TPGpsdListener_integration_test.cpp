// terraposd's gpsd-protocol listener against clients nobody here wrote the
// protocol for: a libgps program (gps_open, gps_stream, gps_read) reads the
// daemon's fixes, and raw sockets check the bounds and the refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Testing/TPTestRuntime.h"
#include "Testing/TPDaemonProcess.h"

namespace {

// A loopback port that was free a moment ago.
uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in address is still 0, so the kernel picks an unused one here, and getsockname
    // below writes its choice back into the same struct.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Gives a connected blocking socket that the caller must close, or -1 with nothing left open, so a
// caller may simply try again.
int connectTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until `until` appears, it closes, or 5 s pass.
std::string readUntil(int fd, const std::string& until, bool* closed = nullptr) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Set to true only when recv reports the end or an error. Running out of time leaves it false,
    // so a caller can tell a closed connection from a silent one.
    if (closed) *closed = false;
    // An empty `until` means reading on to the close or the deadline. It needs its own check
    // because find("") returns 0, which would end the loop before the first read.
    while (std::chrono::steady_clock::now() < end && (until.empty() || text.find(until) == std::string::npos)) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to the deadline check even when the
        // peer sends nothing. An interrupted poll is retried the same way.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        // The search runs over all the text so far, so a marker split between two reads is still
        // found.
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

std::string sample(const char* name) {
    // Three steps up from Tests/Integration/<this file> lead to the root of the source tree, so
    // the samples are found whatever the working directory is, as long as __FILE__ resolves.
    return (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "Daemon/Sources/samples" /
            name)
        .string();
}

// SetUp only prepares a directory and a port. Each test starts the daemon itself, because the
// location source differs and one test needs the start to fail.
class TPGpsdListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = TPTestUseRuntimeDirectory("tp-gpsd-listen");
        ASSERT_FALSE(dir_.empty());
        port_ = freePort();
    }
    void TearDown() override {
        // The daemon goes first, since it was started on this directory. The error_code overload
        // keeps a failed removal from throwing out of TearDown.
        daemon_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void start(std::vector<std::string> source) {
        source.push_back("--gpsd-listen");
        source.push_back("127.0.0.1:" + std::to_string(port_));
        daemon_ = std::make_unique<TPDaemonProcess>(TP_TERRAPOSD_PATH, dir_);
        daemon_->setExtraArguments(source);
        ASSERT_TRUE(daemon_->start()) << daemon_->log();
    }
    std::string dir_;
    uint16_t port_ = 0;
    std::unique_ptr<TPDaemonProcess> daemon_;
};

#ifdef TP_LIBGPS_WATCH_PATH
// Runs the libgps client for `count` fixes; its output and exit status.
std::pair<std::string, int> watch(uint16_t port, int count) {
    const std::string command =
        std::string(TP_LIBGPS_WATCH_PATH) + " 127.0.0.1 " + std::to_string(port) + " " + std::to_string(count);
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int status = pipe ? pclose(pipe) : -1;
    // A client that could not be run or was killed by a signal gives -1, so a status of 0 means
    // that it ran to its end and reported success.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(TPGpsdListenerTest, ALibgpsClientReadsTheDaemonsFixes) {
    start({"--fixed", "59.9115,10.7336,50"});
    const auto [out, status] = watch(port_, 1);
    ASSERT_EQ(status, 0) << out << daemon_->log();
    int mode = 0;
    double lat = 0, lon = 0, eph = 0, time = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "mode=%d lat=%lf lon=%lf eph=%lf time=%lf", &mode, &lat, &lon, &eph, &time), 5)
        << out;
    EXPECT_EQ(mode, 2);  // no altitude: a 2D fix
    EXPECT_DOUBLE_EQ(lat, 59.9115);
    EXPECT_DOUBLE_EQ(lon, 10.7336);
    // The third value given to --fixed, 50, comes back as the client's eph.
    EXPECT_DOUBLE_EQ(eph, 50.0);
    // Seconds counted from 2001 would be 978307200 too low, far outside the 120 allowed for a slow
    // start.
    EXPECT_NEAR(time, static_cast<double>(std::time(nullptr)), 120.0);  // Unix time, not since 2001
}

TEST_F(TPGpsdListenerTest, ALibgpsClientFollowsAReplayedTrack) {
    start({"--gpx", sample("park-loop.gpx"), "--speed", "20", "--loop"});
    const auto [out, status] = watch(port_, 4);
    ASSERT_EQ(status, 0) << out << daemon_->log();
    std::istringstream lines(out);
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);) {
        int mode = 0;
        double lat = 0, lon = 0, eph = 0, time = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "mode=%d lat=%lf lon=%lf eph=%lf time=%lf", &mode, &lat, &lon, &eph,
                              &time),
                  5)
            << line;
        EXPECT_GE(mode, 2);
        EXPECT_TRUE(std::isfinite(lat) && std::isfinite(lon));
        times.push_back(time);
    }
    ASSERT_EQ(times.size(), 4u);
    // Strictly greater, so a fix delivered twice with the same time fails too.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << "each fix is a new one";
}
#endif

// Requests that gpsd refuses are refused the same way, and the bounds hold:
// an overlong request line and a flood of bad requests close the connection.
TEST_F(TPGpsdListenerTest, RefusalsAndBounds) {
    start({"--fixed", "48.2,16.37,5"});
    // `closes` decides both how the answer is read and whether the connection must have ended by
    // then.
    const struct {
        const char* name;
        std::string send;
        const char* expect;  // in the answer
        bool closes;
    } cases[] = {
        {"version on connect, then a poll", "?POLL;", "\"class\":\"POLL\"", false},
        {"devices", "?DEVICES;\n", "\"class\":\"DEVICES\"", false},
        {"unknown request", "?FLY;\n", "Unrecognized request '?FLY'", false},
        {"malformed watch", "?WATCH={\"enable\":tru};", "Invalid WATCH", false},
        {"overlong line", std::string(5000, 'x'), "request too long", true},
        {"flood of bad requests", [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += "?NOPE;";
             return s;
         }(),
         "Unrecognized request", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectTo(port_);
        ASSERT_GE(fd, 0);
        // Taking the greeting off the socket first keeps it out of the answer checked below.
        ASSERT_NE(readUntil(fd, "\n").find("\"class\":\"VERSION\""), std::string::npos);
        // With MSG_NOSIGNAL a connection that the daemon has already closed shows up as a failed
        // send, where SIGPIPE would end the whole test program.
        ASSERT_EQ(send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.send.size()));
        bool closed = false;
        // Closing cases read to the end of the stream to see the close itself. The others stop at
        // the expected text, as waiting for a close would cost the full 5 s.
        const std::string answer = readUntil(fd, c.closes ? std::string() : std::string(c.expect), &closed);
        EXPECT_NE(answer.find(c.expect), std::string::npos) << answer;
        EXPECT_EQ(closed, c.closes) << answer;
        close(fd);
    }
    // The daemon still serves after all that.
    const int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    EXPECT_NE(readUntil(fd, "\n").find("VERSION"), std::string::npos);
    close(fd);
    EXPECT_TRUE(daemon_->running());
}

TEST_F(TPGpsdListenerTest, ConnectionsBeyondTheBoundAreToldAndClosed) {
    start({"--fixed", "48.2,16.37,5"});
    std::vector<int> held;
    // Waiting for each greeting proves that the client was admitted before the next one connects.
    // These 32 fill the bound, so the 33rd is the one refused.
    for (int i = 0; i < 32; ++i) {
        const int fd = connectTo(port_);
        ASSERT_GE(fd, 0);
        ASSERT_NE(readUntil(fd, "\n").find("VERSION"), std::string::npos) << i;
        held.push_back(fd);
    }
    const int extra = connectTo(port_);
    ASSERT_GE(extra, 0);
    bool closed = false;
    EXPECT_NE(readUntil(extra, std::string(), &closed).find("too many clients"), std::string::npos);
    EXPECT_TRUE(closed);
    close(extra);
    close(held.back());
    held.pop_back();
    // A freed place is taken again.
    bool reopened = false;
    // The daemon may notice the closed connection a little later, so a refusal is retried, with
    // 100 ms between up to 50 attempts.
    for (int attempt = 0; attempt < 50 && !reopened; ++attempt) {
        const int fd = connectTo(port_);
        reopened = fd >= 0 && readUntil(fd, "\n").find("VERSION") != std::string::npos;
        // Closed on success and failure alike, so that no attempt keeps a place occupied.
        if (fd >= 0) close(fd);
        if (!reopened) usleep(100000);
    }
    EXPECT_TRUE(reopened);
    for (int fd : held) close(fd);
}

TEST_F(TPGpsdListenerTest, AnAddressInUseIsAClearStartFailure) {
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    // Built by hand because the fixture's start() asserts success, while here the blocker already
    // listens on the port and the start has to fail.
    daemon_ = std::make_unique<TPDaemonProcess>(TP_TERRAPOSD_PATH, dir_);
    daemon_->setExtraArguments({"--fixed", "1,2", "--gpsd-listen", "127.0.0.1:" + std::to_string(port_)});
    EXPECT_FALSE(daemon_->start(30.0));  // returns as soon as the daemon has exited
    EXPECT_NE(daemon_->log().find("cannot serve the gpsd protocol"), std::string::npos) << daemon_->log();
    close(blocker);
}

}  // namespace
