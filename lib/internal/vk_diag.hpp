// The library's messages: every line it would write on standard error goes
// through here, to the handler the program set, or to stderr unchanged.
#pragma once

namespace vk {

// The numbers of the event severities and of syslog's priorities.
constexpr int kSevError = 3;
constexpr int kSevWarning = 4;
constexpr int kSevNotice = 5;

using DiagHandler = void (*)(void* ctx, int severity, const char* msg);

// fn null: standard error again. Returns once no message is on its way to the
// earlier handler; ignored when called from inside a handler.
void set_diag_handler(DiagHandler fn, void* ctx);

// text is the whole message as stderr gets it, usually ending in a newline.
void say(int severity, const char* text);
void sayf(int severity, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

} // namespace vk
