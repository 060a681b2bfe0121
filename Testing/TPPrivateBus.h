// A D-Bus bus of a test's own: a real dbus-daemon listening on a socket in
// the test's directory, with a policy that lets anyone own and call anything
// (the code under test does its own checks). Stopped when destroyed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

class TPPrivateBus {
public:
    // `type` is "session" or "system"; the socket is `directory`/bus.
    TPPrivateBus(const std::string& directory, const char* type) {
        const std::string config = directory + "/bus.conf";
        address_ = "unix:path=" + directory + "/bus";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>"
                              << type << "</type><listen>" << address_
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/><allow receive_sender=\"*\"/><allow user=\"*\"/>"
                                 "</policy></busconfig>\n";
        pid_ = fork();
        if (pid_ == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            if (quiet >= 0) dup2(quiet, STDERR_FILENO);
            execlp("dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", ("--config-file=" + config).c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        struct stat st {};
        for (int i = 0; i < 1000 && ::stat((directory + "/bus").c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ready_ = ::stat((directory + "/bus").c_str(), &st) == 0;
    }
    ~TPPrivateBus() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    TPPrivateBus(const TPPrivateBus&) = delete;
    TPPrivateBus& operator=(const TPPrivateBus&) = delete;

    static bool available() { return std::system("command -v dbus-daemon >/dev/null 2>&1") == 0; }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = -1;
    bool ready_ = false;
};
