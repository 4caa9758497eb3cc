// The library's three message channels: the handler copied into the internal
// state at parameter set-up, else the standard error stream.
#include <cstdarg>
#include <cstdio>

#include "encoder_state.h"

namespace {

void report(mupa_message_callback handler, const char* format, va_list args) {
    if (handler != nullptr) {
        handler(format, args);
    } else {
        std::vfprintf(stderr, format, args);
        std::fflush(stderr);
    }
}

}  // namespace

void mupa_msgf(encoder_state* state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(state != nullptr ? state->report_msgf : nullptr, format, args);
    va_end(args);
}

void mupa_debugf(encoder_state* state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(state != nullptr ? state->report_debugf : nullptr, format, args);
    va_end(args);
}

void mupa_errorf(encoder_state* state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(state != nullptr ? state->report_errorf : nullptr, format, args);
    va_end(args);
}
