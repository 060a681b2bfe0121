// User notices: a short alert shown to the user by the platform's
// user-notification service. This Linux build has no such service, so a
// notice does nothing unless a handler is installed (a desktop integration or
// a test). A notice never blocks the caller.
//
// Thread rule: any thread.
#pragma once

#include <functional>
#include <string>

// Shows `title` as header and `message` as text with the default button only
// (no time-out, stop-alert level, no icon or sound); returns at once.
void TPDisplayUserNotice(const char* title, const char* message);

// Installs the notification service (an empty function removes it). The
// handler is called on the logging thread and must return quickly.
using TPUserNoticeHandler = std::function<void(const std::string& title, const std::string& message)>;
void TPSetUserNoticeHandler(TPUserNoticeHandler handler);
