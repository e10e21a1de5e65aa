/*
 * Formats operating-system error numbers, and gives each `Error` kind its user-facing message.
 */
#include "engine/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vesk {

// The text is copied into the formatted result before `buffer` leaves scope, which matters when
// the returned pointer points into it. For example, 2 gives "No such file or directory (os error
// 2)".
std::string os_error_text(int err) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, err);
}

Error Error::from_errno(int err) {
    return Error::Io(os_error_text(err));
}

// Each kind adds its own prefix to the message, while `Other` shows the message bare.
std::string Error::display() const {
    switch (kind_) {
        case Kind::Io:
            return fmt::format("IO error: {}", message_);
        case Kind::Json:
            return fmt::format("JSON parsing error: {}", message_);
        case Kind::Memory:
            return fmt::format("Project memory database error: {}", message_);
        case Kind::Metadata:
            return fmt::format("Failed to parse metadata: {}", message_);
        case Kind::MxfNative:
            return fmt::format("MXF native parse failed: {}", message_);
        case Kind::InvalidPattern:
            return fmt::format("Invalid naming pattern: {}", message_);
        case Kind::MissingField:
            return fmt::format("Missing required metadata field: {}", message_);
        case Kind::FileOperation:
            return fmt::format("File operation failed: {}", message_);
        case Kind::Other:
            return message_;
    }
    // Reached only for a `Kind` value outside the listed enumerators, for example one made by a
    // cast.
    return message_;
}

}  // namespace vesk
