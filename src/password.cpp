// SPDX-License-Identifier: Apache-2.0
// The password off the command line: from a descriptor the caller opened,
// or from the environment, for callers that must not put it where every
// local user's process list shows it.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorvel.hpp"

extern char **environ;

namespace {

constexpr char descriptor_variable[] = "QUORVEL_PASSWORD_FD";
constexpr char value_variable[] = "QUORVEL_PASSWORD";

// The descriptor a variable names: decimal digits alone, or -1.
int descriptor_named(const char *text) {
  if (*text == '\0') return -1;
  long value = 0;
  for (const char *c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    value = value * 10 + (*c - '0');
    if (value > INT_MAX) return -1;
  }
  return static_cast<int>(value);
}

// Reads one byte a time, so that nothing after the newline is taken from a
// descriptor the caller may go on reading, and straight into |buffer|, so
// that no other copy is made. A descriptor opened without blocking is
// waited for, not taken as empty. The password ends at LF or at CR LF (a
// file made on Windows); a CR anywhere else is part of it. The messages
// name the variable, never its value: a password put there by mistake
// stays out of the log.
intake read_password(int fd, char *buffer, size_t &length) {
  length = 0;
  while (true) {
    char byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n < 0) {
      log_failure("password", "reading the password from %s's descriptor failed: %s",
                  descriptor_variable, std::strerror(errno));
      return intake::unreadable;
    }
    if (n == 1 && byte == '\n' && length > 0 && buffer[length - 1] == '\r') --length;
    // |buffer| has room for one byte past the bound, which may be the CR of
    // a CR LF.
    if ((n == 0 || byte == '\n') && length <= max_password_length) {
      buffer[length] = '\0';
      return intake::taken;
    }
    // A C string cannot hold it, and a password cut there is another one.
    if (n == 1 && byte == '\0' && length <= max_password_length) {
      log_failure("password", "the password from %s's descriptor holds a NUL byte",
                  descriptor_variable);
      return intake::unreadable;
    }
    if (n == 0 || length > max_password_length || (length == max_password_length && byte != '\r')) {
      log_failure("password",
                  "the password from %s's descriptor has more than %zu bytes before a newline, "
                  "%zu allowed",
                  descriptor_variable, max_password_length, max_password_length);
      return intake::too_long;
    }
    buffer[length++] = byte;
  }
}

intake from_descriptor(const char *name, char *buffer, size_t &length) {
  const int fd = descriptor_named(name);
  if (fd < 0) {
    log_failure("password", "%s is not a descriptor number (decimal digits): %zu bytes",
                descriptor_variable, std::strlen(name));
    return intake::unreadable;
  }
  if (fcntl(fd, F_GETFD) < 0) {
    log_failure("password", "%s names no open descriptor", descriptor_variable);
    return intake::unreadable;
  }
  // Closed, they would be taken by the next file opened, and a stray write
  // to standard error would land in it.
  if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
    log_failure("password", "%s names standard %s, which carries no password", descriptor_variable,
                fd == STDOUT_FILENO ? "output" : "error");
    return intake::unreadable;
  }
  const intake read = read_password(fd, buffer, length);
  close(fd);
  if (read != intake::taken) OPENSSL_cleanse(buffer, max_password_length + 1);
  return read;
}

}  // namespace

intake take_password(bool wanted, char *buffer, size_t &length) {
  // /proc/PID/environ shows the strings execve placed on the stack, not the
  // environ array: unsetenv alone would leave the value there for anyone
  // who may read the file, so every such string is wiped in place too.
  std::vector<char *> entries;
  const size_t prefix = sizeof value_variable;  // the name and its '='
  for (char **each = environ; each != nullptr && *each != nullptr; ++each)
    if (std::strncmp(*each, value_variable, prefix - 1) == 0 && (*each)[prefix - 1] == '=')
      entries.push_back(*each);
  intake taken = intake::none;
  length = 0;
  const char *descriptor = std::getenv(descriptor_variable);
  if (wanted && descriptor != nullptr) {
    taken = from_descriptor(descriptor, buffer, length);
  } else if (wanted && !entries.empty()) {
    // The first, as getenv finds it.
    const char *value = entries.front() + prefix;
    length = std::strlen(value);
    if (length > max_password_length) {
      log_failure("password", "%s has %zu bytes, %zu allowed", value_variable, length,
                  max_password_length);
      length = 0;
      taken = intake::too_long;
    } else {
      std::memcpy(buffer, value, length);
      taken = intake::taken;
    }
  }
  unsetenv(value_variable);
  for (char *entry : entries) OPENSSL_cleanse(entry, std::strlen(entry));
  return taken;
}
