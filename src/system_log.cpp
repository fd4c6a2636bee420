// SPDX-License-Identifier: Apache-2.0
// Why a run failed, for the operator: standard output carries only the
// protocol's fixed message, and nothing may go to standard error.
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "quorvel.hpp"

const char *container_path = nullptr;

static void log_line(int priority, const char *stage, const char *format, va_list arguments) {
  const int saved = errno;
  // Fixed buffers: a run that fails for want of memory still says so.
  char cause[2048];
  std::vsnprintf(cause, sizeof cause, format, arguments);
  char line[3 * sizeof cause];
  const int length =
      std::snprintf(line, sizeof line, "%s: %s: %s",
                    container_path != nullptr ? container_path : "(no container)", stage, cause);
  // Paths are the callers' and may hold anything: a newline or another
  // control byte would let a file name forge a line of its own.
  char shown[4 * sizeof line];
  size_t out = 0;
  for (int i = 0; i < length && i < static_cast<int>(sizeof line) - 1 && out + 5 < sizeof shown;
       ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f)
      out += static_cast<size_t>(std::snprintf(shown + out, sizeof shown - out, "\\%03o", c));
    else
      shown[out++] = static_cast<char>(c);
  }
  shown[out] = '\0';
  // No LOG_PERROR, no LOG_CONS: without a syslog daemon the line is dropped
  // and nothing else is written anywhere.
  openlog("quorvel", LOG_PID, LOG_AUTHPRIV);
  syslog(priority, "%s", shown);
  closelog();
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
