// User notices: a short alert shown to the person at the machine. Without an
// installed handler a notice goes, in this order, to the desktop's
// notification service (org.freedesktop.Notifications on the session bus,
// when there is a session bus), to stderr when it is a terminal, and
// otherwise to the system log (the journal). The work is done off the
// caller's thread, so a notice never blocks it.
//
// Thread rule: any thread.
#pragma once

#include <functional>
#include <string>

// Shows `title` as header and `message` as text with the default button only
// (no time-out, stop-alert level, no icon or sound); returns at once.
void TPDisplayUserNotice(const char* title, const char* message);

// Installs a notification service in place of the default (an empty
// function restores the default). The handler is called on the logging
// thread and must return quickly.
using TPUserNoticeHandler = std::function<void(const std::string& title, const std::string& message)>;
void TPSetUserNoticeHandler(TPUserNoticeHandler handler);
