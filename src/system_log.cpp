// SPDX-License-Identifier: Apache-2.0
// Why a run failed, for the operator: standard output carries only the
// protocol's fixed message, and nothing may go to standard error.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "quorvel.hpp"

const char *container_path = nullptr;

namespace {

constexpr char log_variable[] = "QUORVEL_LOG_FD";

// Where each line goes as well, when the caller asked for it; -1 for none.
int log_descriptor = -1;

// The length of the well-formed UTF-8 sequence at |p| (RFC 3629), of at
// most |left| bytes, or 0 when there is none there.
size_t utf8_sequence(const unsigned char *p, size_t left) {
  const unsigned char c = p[0];
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;   // no overlong forms
    if (c == 0xed) high = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  return length;
}

// Paths are the callers' and may hold anything: a newline or another
// control would let a file name forge a line of its own, and bytes a
// reader decodes differently would let it look like another. Each byte of
// a C0 control, DEL, a C1 control (U+0080 to U+009F), invalid UTF-8 and
// the backslash itself becomes \ooo, so that every line reads back to the
// bytes it was made of. Returns the length written into |shown|, which has
// room for |room| bytes and gets no terminating zero.
size_t escape(const char *line, size_t length, char *shown, size_t room) {
  const auto *in = reinterpret_cast<const unsigned char *>(line);
  size_t out = 0;
  for (size_t i = 0; i < length;) {
    size_t kept = 1;  // bytes copied as they are
    size_t escaped = 0;
    if (in[i] < 0x20 || in[i] == 0x7f || in[i] == '\\') {
      escaped = 1;
    } else if (in[i] >= 0x80) {
      kept = utf8_sequence(in + i, length - i);
      if (kept == 0) escaped = 1;
      if (kept == 2 && in[i] == 0xc2 && in[i + 1] <= 0x9f) escaped = 2;
    }
    const size_t need = escaped != 0 ? 4 * escaped : kept;
    if (out + need > room) break;
    if (escaped != 0) {
      for (size_t k = 0; k < escaped; ++k) {
        const unsigned char c = in[i + k];
        shown[out++] = '\\';
        shown[out++] = static_cast<char>('0' + (c >> 6));
        shown[out++] = static_cast<char>('0' + ((c >> 3) & 7));
        shown[out++] = static_cast<char>('0' + (c & 7));
      }
      i += escaped;
    } else {
      for (size_t k = 0; k < kept; ++k) shown[out++] = line[i + k];
      i += kept;
    }
  }
  return out;
}

// A failed write changes nothing about the run: the descriptor is the
// caller's, and the protocol is on standard output.
void write_to_descriptor(const char *text, size_t length) {
  if (log_descriptor < 0) return;
  while (length > 0) {
    const ssize_t n = write(log_descriptor, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

static void log_line(int priority, const char *stage, const char *format, va_list arguments) {
  const int saved = errno;
  // Fixed buffers: a run that fails for want of memory still says so.
  char cause[2048];
  std::vsnprintf(cause, sizeof cause, format, arguments);
  char line[3 * sizeof cause];
  const int length =
      std::snprintf(line, sizeof line, "%s: %s: %s",
                    container_path != nullptr ? container_path : "(no container)", stage, cause);
  const size_t whole = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof line - 1);
  char shown[4 * sizeof line + 2];
  const size_t out = escape(line, whole, shown, sizeof shown - 2);
  shown[out] = '\0';
  // No LOG_PERROR, no LOG_CONS: without a syslog daemon the line is dropped
  // and nothing else is written anywhere.
  openlog("quorvel", LOG_PID, LOG_AUTHPRIV);
  syslog(priority, "%s", shown);
  closelog();
  shown[out] = '\n';
  write_to_descriptor(shown, out + 1);
  errno = saved;
}

void log_failure(const char *stage, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_line(LOG_ERR, stage, format, arguments);
  va_end(arguments);
}

void log_warning(const char *stage, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_line(LOG_WARNING, stage, format, arguments);
  va_end(arguments);
}

void log_notice(const char *stage, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  log_line(LOG_NOTICE, stage, format, arguments);
  va_end(arguments);
}

namespace {

// The number |text| gives in decimal digits alone, or -1.
long descriptor_number(const char *text) {
  if (text == nullptr || *text == '\0') return -1;
  long value = 0;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > (INT_MAX - (*c - '0')) / 10) return -1;
    value = value * 10 + (*c - '0');
  }
  return value;
}

}  // namespace

void take_log_descriptor() {
  log_descriptor = -1;
  const char *text = std::getenv(log_variable);
  if (text == nullptr) return;
  const long value = descriptor_number(text);
  // The password's descriptor is closed once read, and its number may then
  // be given to an output file.
  const char *wrong = value < 0 ? "is not a descriptor number (decimal digits)"
                      : value <= STDERR_FILENO
                          ? "names standard input, output or error, which are not the log's"
                      : value == descriptor_number(std::getenv("QUORVEL_PASSWORD_FD"))
                          ? "names the password's descriptor, which is closed once read"
                      : fcntl(static_cast<int>(value), F_GETFD) < 0 ? "names no open descriptor"
                                                                    : nullptr;
  if (wrong != nullptr) {
    log_warning("log", "%s %s: the causes go to the system log only", log_variable, wrong);
    return;
  }
  log_descriptor = static_cast<int>(value);
}
