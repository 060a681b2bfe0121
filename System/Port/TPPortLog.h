// The port transport's lines in the system log (subsystem
// "com.orvane.Terrapos", category "Port"). Any thread.
#pragma once

#include "System/Log/TPSystemLog.h"

void TPPortLog(TPSystemLogType type, const char* format, ...) __attribute__((format(printf, 2, 3)));
