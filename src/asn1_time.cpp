// SPDX-License-Identifier: Apache-2.0
// Built with glibc's 64-bit time functions (_TIME_BITS=64, in this file
// alone): on a 32-bit port a certificate valid past 2038 reads as the
// instant it names, not as 0. The shared header is not included, since
// its types hold time_t, whose width here is not the other files'; no
// time_t crosses this file's interface, and none goes to OpenSSL.
#include <openssl/asn1.h>

#include <cstdint>
#include <ctime>

// As declared in quorvel.hpp.
int64_t get_time_from_ASN1(const ASN1_TIME *time);

static_assert(sizeof(time_t) == 8, "built without _TIME_BITS=64 where time_t is narrower");

namespace {

// Two characters as a number; like the producers that write them, the
// reader does not insist on digits.
int two(const unsigned char *p) { return 10 * (p[0] - '0') + (p[1] - '0'); }

}  // namespace

int64_t get_time_from_ASN1(const ASN1_TIME *time) {
  const unsigned char *text = ASN1_STRING_get0_data(time);
  const int length = ASN1_STRING_length(time);
  const bool utc = ASN1_STRING_type(time) == V_ASN1_UTCTIME;

  struct tm fields {};
  int pos = 0;
  if (utc) {
    if (length < 11 || length > 17) return 0;
    const int year = two(text);
    fields.tm_year = year <= 49 ? year + 100 : year;
    pos = 2;
  } else {
    if (length < 13) return 0;
    fields.tm_year = two(text) * 100 + two(text + 2) - 1900;
    pos = 4;
  }
  fields.tm_mon = two(text + pos) - 1;
  fields.tm_mday = two(text + pos + 2);
  fields.tm_hour = two(text + pos + 4);
  fields.tm_min = two(text + pos + 6);
  pos += 8;

  auto at = [&](int i) { return i < length ? text[i] : '\0'; };
  if (at(pos) != 'Z' && at(pos) != '+' && at(pos) != '-') {
    if (pos + 1 >= length) return 0;
    fields.tm_sec = two(text + pos);
    pos += 2;
    if (at(pos) == '.') {
      ++pos;
      while (at(pos) >= '0' && at(pos) <= '9') ++pos;
    }
  }

  int64_t offset = 0;
  const unsigned char suffix = at(pos);
  if (suffix == '+' || suffix == '-') {
    if (pos + 4 >= length) return 0;
    offset = two(text + pos + 1) * 3600 + two(text + pos + 3) * 60;
    if (suffix == '+') offset = -offset;
  } else if (suffix != 'Z') {
    return 0;
  }

  // The fields are UTC; timegm reads them so whatever the process's zone.
  const time_t seconds = timegm(&fields);
  if (seconds == -1) return 0;
  return static_cast<int64_t>(seconds) + offset;
}
