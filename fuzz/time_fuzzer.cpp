// SPDX-License-Identifier: Apache-2.0
// The validity-time reader on any content of either type and any length.
// The first byte picks the type; the content's buffer ends with it, so a
// read past the end is caught.
#include <openssl/asn1.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "quorvel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Owned<ASN1_STRING> time(
      ASN1_STRING_type_new(data[0] & 1 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME));
  const size_t length = size - 1;
  auto *content = static_cast<unsigned char *>(OPENSSL_malloc(length > 0 ? length : 1));
  if (!time || content == nullptr) {
    OPENSSL_free(content);
    return 0;
  }
  std::memcpy(content, data + 1, length);
  ASN1_STRING_set0(time.get(), content, static_cast<int>(length));
  get_time_from_ASN1(time.get());
  return 0;
}
