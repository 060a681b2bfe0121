// terraposd's gpsd-protocol listener: programs written for gpsd (libgps,
// gpspipe-style scripts, navigation programs) connect over TCP and read
// Terrapos fixes as gpsd JSON reports (TPGpsdProtocol.h).
//
// The listener is one ordinary client of the daemon: a library client inside
// terraposd under its own identity ("terraposd.gpsd-listener"), so the
// authorization table, the location-services switch and the daemon's limits
// apply to it like to any application. It subscribes while at least one TCP
// client is connected and fans each fix out to the clients that watch.
//
// Bounds: at most `maxClients` connections (more are told so and closed), a
// request line of at most `maxLine` bytes, at most `maxBacklog` bytes of
// unread output per client (a client that reads slower is dropped), and at
// most `maxErrors` refused requests per client. Each bound is logged once per
// client that hits it. The default address is loopback only.
//
// Thread rule: start() and the destructor from one thread; the listener runs
// on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct TPGpsdListenerOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 2947;
    size_t maxClients = 32;
    size_t maxLine = 1024;
    size_t maxBacklog = 256 * 1024;
    int maxErrors = 16;
    std::string identity = "terraposd.gpsd-listener";
};

// "ADDR:PORT", "[v6addr]:PORT", "ADDR" or ":PORT" (the other part keeps its
// default). False with `errorOut` when the text is not one of those.
bool TPGpsdParseListenAddress(const std::string& text, TPGpsdListenerOptions& options, std::string* errorOut);

class TPGpsdListener {
public:
    // Binds and starts serving; null with `errorOut` when the address cannot be
    // bound (the reason from the system).
    static std::unique_ptr<TPGpsdListener> start(const TPGpsdListenerOptions& options, std::string* errorOut);
    ~TPGpsdListener();
    TPGpsdListener(const TPGpsdListener&) = delete;
    TPGpsdListener& operator=(const TPGpsdListener&) = delete;

    uint16_t port() const;

    struct Impl;

private:
    explicit TPGpsdListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
