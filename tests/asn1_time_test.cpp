// SPDX-License-Identifier: Apache-2.0
// The validity-time reader over both ASN.1 time types, in several zones.
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "quorvel.hpp"

namespace {

// Seconds since 1970 of a UTC calendar time, by the civil-from-days
// arithmetic, without the C library.
int64_t utc(int64_t y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400 + hh * 3600 + mm * 60 + ss;
}

// An ASN1 time whose buffer ends exactly with its content, so that a read
// past the end is a read outside the allocation.
Owned<ASN1_STRING> make_time(int type, const char *text) {
  Owned<ASN1_STRING> time(ASN1_STRING_type_new(type));
  const size_t length = std::strlen(text);
  auto *data = static_cast<unsigned char *>(OPENSSL_malloc(length ? length : 1));
  std::memcpy(data, text, length);
  ASN1_STRING_set0(time.get(), data, static_cast<int>(length));
  return time;
}

constexpr int U = V_ASN1_UTCTIME;
constexpr int G = V_ASN1_GENERALIZEDTIME;
constexpr std::optional<int64_t> rejected;

const struct {
  int type;
  const char *text;
  std::optional<int64_t> want;
} kTimes[] = {
    // UTCTime with and without seconds, with the 49/50 year pivot
    {U, "200131235959Z", utc(2020, 1, 31, 23, 59, 59)},
    {U, "200131235959Zjunk", utc(2020, 1, 31, 23, 59, 59)},
    {U, "2012031445Z", utc(2020, 12, 3, 14, 45)},
    {U, "491231235959Z", utc(2049, 12, 31, 23, 59, 59)},
    {U, "500101000000Z", utc(1950, 1, 1)},
    {U, "700101000000Z", 0},
    {U, "691231235959Z", rejected},  // -1 cannot be told from a failure
    {U, "691231235958Z", -2},
    // fractions are dropped, for UTCTime as well
    {U, "201203144533.5Z", utc(2020, 12, 3, 14, 45, 33)},
    {G, "20210203040506.123Z", utc(2021, 2, 3, 4, 5, 6)},
    {G, "20210203040506.Z", utc(2021, 2, 3, 4, 5, 6)},
    {G, "20210203040506.123456789012Z", utc(2021, 2, 3, 4, 5, 6)},
    // differentials
    {U, "2012031445+0130", utc(2020, 12, 3, 14, 45) - 5400},
    {U, "2012031445-0130", utc(2020, 12, 3, 14, 45) + 5400},
    {U, "201203144500+0130", utc(2020, 12, 3, 14, 45) - 5400},
    {G, "20210203040506-2359", utc(2021, 2, 3, 4, 5, 6) + 86340},
    {G, "202102030405+0000junk", utc(2021, 2, 3, 4, 5)},
    // GeneralizedTime across the range of a 32-bit time_t and beyond: the
    // same on every platform
    {G, "202102030405Z", utc(2021, 2, 3, 4, 5)},
    {G, "20380119031407Z", utc(2038, 1, 19, 3, 14, 7)},
    {G, "20380119031408Z", utc(2038, 1, 19, 3, 14, 8)},
    {U, "380119031407-0001", utc(2038, 1, 19, 3, 15, 7)},
    {G, "19011213204552Z", utc(1901, 12, 13, 20, 45, 52)},
    {G, "19011213204551Z", utc(1901, 12, 13, 20, 45, 51)},
    {G, "99991231235959Z", utc(9999, 12, 31, 23, 59, 59)},
    {G, "00000101000000Z", utc(0, 1, 1)},
    // lengths outside what each type allows
    {U, "", rejected},
    {G, "", rejected},
    {U, "2012031445", rejected},
    {U, "201203144500+01000", rejected},
    {U, "201203144533.123456Z", rejected},
    {G, "202102030405", rejected},
    // suffixes that are neither Z nor a differential
    {U, "201203144500X", rejected},
    {U, "201203144500", rejected},
    {G, "20210203040506", rejected},
    {G, "20210203040506.123", rejected},
    // content that ends inside the seconds or the differential
    {U, "20120314455", rejected},
    {G, "2021020304055", rejected},
    {U, "2012031445+", rejected},
    {U, "2012031445+01", rejected},
    {U, "2012031445-013", rejected},
    {G, "20210203040506+013", rejected},
};

// The result must not depend on the process's zone, summer time included.
const char *const kZones[] = {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "NPT-5:45",
                              "LHST-10:30LHDT-11,M10.1.0,M4.1.0"};

TEST(Asn1Time, TableInEveryZone) {
  const char *saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  for (const char *zone : kZones) {
    setenv("TZ", zone, 1);
    tzset();
    for (const auto &t : kTimes) {
      SCOPED_TRACE(std::string(zone) + " " + (t.type == U ? "UTCTime " : "GeneralizedTime ") +
                   t.text);
      EXPECT_EQ(get_time_from_ASN1(make_time(t.type, t.text).get()), t.want.value_or(0));
    }
  }
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
