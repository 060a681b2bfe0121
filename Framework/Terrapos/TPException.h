// The exception the object interface raises when a caller breaks a
// parameter or state rule. It carries the exact description text that callers
// and tests compare with; catching it is a caller's choice, the library never
// raises it for bad data that arrives from outside (archives, the daemon).
#pragma once

#include "System/Base/TPExport.h"

#include <stdexcept>
#include <string>
#include <string_view>

class TP_EXPORT TPInternalInconsistencyException : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The description of a failed parameter check: "Invalid parameter not
// satisfying: " followed by the condition text.
inline std::string TPInvalidParameterDescription(std::string_view condition) {
    return "Invalid parameter not satisfying: " + std::string(condition);
}

// Raises the exception for a failed parameter check.
[[noreturn]] inline void TPRaiseInvalidParameter(std::string_view condition) {
    throw TPInternalInconsistencyException(TPInvalidParameterDescription(condition));
}

// Checks `condition`; its text is the description.
#define TP_PARAMETER_ASSERT(condition)                                  \
    do {                                                                \
        if (!(condition)) ::TPRaiseInvalidParameter(#condition);         \
    } while (0)
