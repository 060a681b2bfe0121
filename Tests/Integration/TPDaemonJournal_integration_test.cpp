// Under systemd the daemon writes native journal records, with their
// fields and the real call site, even with --foreground; which levels are
// written follows the configuration, not the foreground flag.
//
// The journal here is a private one: the daemon runs in its own mount
// namespace whose /run/systemd/journal/socket is a datagram socket of the
// test. That needs the right to make a mount namespace (root); elsewhere the
// test is skipped.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "Testing/TPDaemonProcess.h"
#include "Testing/TPTestRuntime.h"

namespace {

using Record = std::map<std::string, std::string>;

// One datagram of the journal's native protocol: FIELD=value lines, or a
// field name, a newline, a 64-bit little-endian length and the raw value.
Record parseRecord(const std::string& data) {
    Record record;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos) end = data.size();
        const std::string line = data.substr(at, end - at);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            record[line.substr(0, equals)] = line.substr(equals + 1);
            at = end + 1;
            continue;
        }
        if (end + 9 > data.size()) break;
        uint64_t length = 0;
        for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(data[end + 1 + i]);
        if (end + 9 + length > data.size()) break;
        record[line] = data.substr(end + 9, length);
        at = end + 9 + length + 1;
    }
    return record;
}

bool canMakeMountNamespace() {
    pid_t child = fork();
    if (child == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(TPDaemonJournalTest, RecordsGoToTheJournalNativelyWithTheirCallSite) {
    if (geteuid() != 0 || !canMakeMountNamespace())
        GTEST_SKIP() << "no private journal: making a mount namespace needs root";
    const std::string dir = TPTestUseRuntimeDirectory("tp-journal");
    ASSERT_FALSE(dir.empty());
    const std::string journalDir = dir + "/journal";
    ASSERT_EQ(mkdir(journalDir.c_str(), 0755), 0);
    int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(journal, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/socket", journalDir.c_str());
    ASSERT_EQ(bind(journal, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int size = 1 << 20;
    setsockopt(journal, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    const std::string logPath = dir + "/stderr.log";
    std::vector<std::string> args = {TP_TERRAPOSD_PATH, "--foreground", "--runtime-dir", dir + "/run",
                                      "--state-dir", dir + "/state", "--fixed", "59.9,10.7"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    pid_t daemon = fork();
    if (daemon == 0) {
        dup2(log, STDERR_FILENO);
        // This namespace's /run holds only the test's journal socket.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/systemd", 0755) != 0 ||
            mkdir("/run/systemd/journal", 0755) != 0 ||
            mount(journalDir.c_str(), "/run/systemd/journal", nullptr, MS_BIND, nullptr) != 0)
            _exit(126);
        setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
        unsetenv("TERRAPOS_LOG_LEVEL");
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(log);
    ASSERT_GT(daemon, 0);

    std::vector<Record> records;
    auto receive = [&](double seconds, const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{journal, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[65536];
            ssize_t n = recv(journal, buffer, sizeof buffer, 0);
            if (n > 0) records.push_back(parseRecord(std::string(buffer, static_cast<size_t>(n))));
        }
    };
    auto find = [&](const std::string& prefix) -> const Record* {
        for (const Record& r : records) {
            auto it = r.find("MESSAGE");
            if (it != r.end() && it->second.rfind(prefix, 0) == 0) return &r;
        }
        return nullptr;
    };
    receive(30.0, [&] { return find("terraposd started") != nullptr; });
    kill(daemon, SIGTERM);
    receive(10.0, [&] { return find("terraposd stopping") != nullptr; });
    int status = 0;
    waitpid(daemon, &status, 0);
    close(journal);
    const std::string stderrText = [&] {
        std::ifstream file(logPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }();
    ASSERT_TRUE(WIFEXITED(status)) << stderrText;
    ASSERT_EQ(WEXITSTATUS(status), 0) << stderrText;

    const Record* started = find("terraposd started");
    ASSERT_NE(started, nullptr) << records.size() << " records; stderr:\n" << stderrText;
    EXPECT_EQ(started->at("PRIORITY"), "5");
    EXPECT_EQ(started->count("TERRAPOS_SUBSYSTEM"), 1u);
    EXPECT_EQ(started->count("TERRAPOS_CATEGORY"), 1u);
    EXPECT_EQ(started->at("TERRAPOS_LOG_TYPE"), "default");
    // The daemon's own line, not the log front end's.
    ASSERT_EQ(started->count("CODE_FILE"), 1u);
    const std::string& file = started->at("CODE_FILE");
    EXPECT_NE(file.find("Daemon/terraposd/TPDaemon.cpp"), std::string::npos) << file;
    ASSERT_EQ(started->count("CODE_LINE"), 1u);
    EXPECT_GT(std::stoi(started->at("CODE_LINE")), 0);
    EXPECT_EQ(started->at("CODE_FUNC"), "run");
    EXPECT_NE(find("terraposd stopping"), nullptr);

    // No --verbose and no TERRAPOS_LOG_LEVEL: no debug or info records, and
    // nothing on stderr that the journal got.
    for (const Record& r : records) {
        auto priority = r.find("PRIORITY");
        ASSERT_NE(priority, r.end());
        EXPECT_LT(std::stoi(priority->second), 6) << r.at("MESSAGE");
    }
    EXPECT_EQ(stderrText.find("terraposd started"), std::string::npos) << stderrText;

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
