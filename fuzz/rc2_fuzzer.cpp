// SPDX-License-Identifier: Apache-2.0
// The tool's RC2 provider against OpenSSL's own, the legacy module's: the
// same steps in two library contexts, one with the default provider and
// the tool's, one with the default provider and the legacy module. The
// input picks the cipher, the direction, the key and its length (1 to
// 128), the effective key bits (none set, 0, up to 1024, beyond), the IV
// or none, padding, AlgorithmIdentifier parameters (well formed or any
// bytes), where the data splits between updates, a copy of the context
// part way, and a one-shot EVP_Cipher instead. Both must succeed or fail at
// the same step with the same bytes, parameters and IVs; the parameters the
// tool's provider writes must read back to the same. Where this OpenSSL
// has no legacy module, each encryption must decrypt back instead.
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel.hpp"

namespace {

using bytes = std::vector<unsigned char>;

OSSL_LIB_CTX *ours = nullptr;
OSSL_LIB_CTX *theirs = nullptr;  // null where the legacy module is missing

constexpr const char *names[] = {"RC2-CBC", "RC2-40-CBC", "RC2-64-CBC"};

// What one run of the steps asks for, read from the input.
struct recipe {
  const char *name = names[0];
  bool encrypt = true;
  bytes key;  // the key's own octets: 1 to 128
  bool set_bits = false;
  size_t bits = 0;
  bool with_iv = true;
  unsigned char iv[8] = {};
  bool padding = true;
  bool with_parameters = false;
  bytes parameters;  // DER of an ASN1_TYPE, or any bytes
  bool one_shot = false;
  std::vector<size_t> splits;    // update lengths; the rest goes last
  size_t copy_after = SIZE_MAX;  // the update after which the context is copied
  bytes data;
};

// The input, read from the front; past its end every byte reads as 0.
struct reader {
  const uint8_t *at;
  size_t left;
  unsigned byte() {
    if (left == 0) return 0;
    --left;
    return *at++;
  }
  bytes take(size_t n) {
    n = std::min(n, left);
    bytes out(at, at + n);
    at += n;
    left -= n;
    return out;
  }
};

// The input's layout, which the seeds follow (tests/make_fuzz_corpus.cpp):
// flags (bits 0-1 the cipher, 2 encrypt, 3 an IV given, 4 padding, 5 one
// EVP_Cipher call, 6 a copy of the context), the key length less one and
// the key; how the effective bits are set (0 not, 1 to 40, 64 or 128 by
// the next byte, 2 to the next two bytes modulo 1025, 3 to one beyond by
// the next byte); the IV's 8 bytes; the parameters (0 none, 1 a version
// byte (0xa0, 0x78, 0x3a by the next byte, or 0xff and two bytes of any
// version), a length and that many IV bytes, 2 a length and any bytes);
// the number of updates but the last, each one's length, after which
// update the copy is made; the data.
recipe read_recipe(reader &in) {
  recipe r;
  const unsigned flags = in.byte();
  r.name = names[(flags & 3) % 3];
  r.encrypt = flags & 4;
  r.with_iv = flags & 8;
  r.padding = flags & 16;
  r.one_shot = flags & 32;
  const bool copy = flags & 64;
  r.key = in.take(in.byte() % 128 + 1);
  if (r.key.empty()) r.key.push_back(0);
  constexpr size_t beyond[] = {0,        1025,           4096, 65536, (size_t{1} << 31) + 40,
                               SIZE_MAX, size_t{1} << 32};
  switch (in.byte() % 4) {
    case 0:
      break;
    case 1:  // the ones the PKCS#12 PBEs and PBES2 use
      r.set_bits = true;
      r.bits = std::array<size_t, 3>{40, 64, 128}[in.byte() % 3];
      break;
    case 2:
      r.set_bits = true;
      {
        const unsigned high = in.byte();
        r.bits = (high << 8 | in.byte()) % 1025;
      }
      break;
    default:
      r.set_bits = true;
      r.bits = beyond[in.byte() % std::size(beyond)];
      break;
  }
  const bytes iv = in.take(8);
  std::copy(iv.begin(), iv.end(), r.iv);
  switch (in.byte() % 3) {
    case 0:
      break;
    case 1: {  // RC2-CBC-Parameter: a version and an IV of some length
      r.with_parameters = true;
      const unsigned kind = in.byte();
      long version = std::array<long, 3>{0xa0, 0x78, 0x3a}[kind % 3];
      if (kind == 0xff) {
        const unsigned high = in.byte();
        version = static_cast<int16_t>(high << 8 | in.byte());
      }
      const bytes pv = in.take(in.byte() % 13);
      const Owned<ASN1_TYPE> type(ASN1_TYPE_new());
      if (type &&
          ASN1_TYPE_set_int_octetstring(type.get(), version, const_cast<unsigned char *>(pv.data()),
                                        static_cast<int>(pv.size()))) {
        unsigned char *der = nullptr;
        const int length = i2d_ASN1_TYPE(type.get(), &der);
        if (length > 0) r.parameters.assign(der, der + length);
        OPENSSL_free(der);
      }
      break;
    }
    default:
      r.with_parameters = true;
      r.parameters = in.take(in.byte() % 41);
      break;
  }
  const unsigned updates = in.byte() % 7;
  for (unsigned i = 0; i < updates; ++i) r.splits.push_back(in.byte() % 41);
  if (copy) r.copy_after = in.byte() % (r.splits.size() + 1);
  r.data = in.take(in.left);
  // EVP_Cipher takes whole blocks only, as its contract says; OpenSSL's
  // own pads a partial one with zeros, the tool's refuses it.
  if (r.one_shot) r.data.resize(r.data.size() / 8 * 8);
  return r;
}

// Where the steps stopped, and what they gave on the way.
struct outcome {
  std::string failed;  // the step that failed; empty when all succeeded
  bytes out;
  bytes parameters_after_init, parameters_after_final;
  bool parameters_after_init_given = false, parameters_after_final_given = false;
  size_t key_length = 0, bits = 0;
  bytes original_iv, updated_iv;
};

bool get_parameters(EVP_CIPHER_CTX *ctx, bytes &der) {
  unsigned char buffer[64];
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_ALGORITHM_ID_PARAMS,
                                                           buffer, sizeof buffer),
                         OSSL_PARAM_construct_end()};
  if (!EVP_CIPHER_CTX_get_params(ctx, params) || params[0].return_size > sizeof buffer)
    return false;
  der.assign(buffer, buffer + params[0].return_size);
  return true;
}

bool set_parameters(EVP_CIPHER_CTX *ctx, const bytes &der) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_ALGORITHM_ID_PARAMS,
                                        const_cast<unsigned char *>(der.data()), der.size()),
      OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

bool get_bits(EVP_CIPHER_CTX *ctx, size_t &bits) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                         OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx, params) == 1;
}

bool get_iv(EVP_CIPHER_CTX *ctx, bool updated, bytes &iv) {
  iv.assign(8, 0);
  return (updated ? EVP_CIPHER_CTX_get_updated_iv(ctx, iv.data(), iv.size())
                  : EVP_CIPHER_CTX_get_original_iv(ctx, iv.data(), iv.size())) == 1;
}

outcome steps(OSSL_LIB_CTX *library, const char *provider, const recipe &r) {
  outcome o;
  const std::string properties = std::string("provider=") + provider;
  const Owned<EVP_CIPHER> cipher(EVP_CIPHER_fetch(library, r.name, properties.c_str()));
  // Each context has all three, and says what they tell.
  if (!cipher || EVP_CIPHER_gettable_params(cipher.get()) == nullptr) std::abort();
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) std::abort();
  // Whatever the step, the key buffer holds as many octets as any key
  // length the provider may then take: the key's, then zeros.
  unsigned char key[128] = {};
  std::memcpy(key, r.key.data(), r.key.size());
  const auto fail = [&o](const char *step) {
    o.failed = step;
    ERR_clear_error();
    return o;
  };
  if (!EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, r.encrypt, nullptr))
    return fail("init");
  if (EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(r.key.size())) != 1)
    return fail("key length");
  if (r.set_bits) {
    size_t bits = r.bits;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                           OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(ctx.get(), params) != 1) return fail("key bits");
  }
  if (r.with_parameters && !set_parameters(ctx.get(), r.parameters)) return fail("parameters");
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), r.padding ? 1 : 0) != 1) return fail("padding");
  if (!EVP_CipherInit_ex2(ctx.get(), nullptr, key, r.with_iv ? r.iv : nullptr, r.encrypt, nullptr))
    return fail("key");
  o.key_length = static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get()));
  if (!get_bits(ctx.get(), o.bits)) return fail("get key bits");
  o.parameters_after_init_given = get_parameters(ctx.get(), o.parameters_after_init);
  ERR_clear_error();

  o.out.assign(r.data.size() + 8 * (r.splits.size() + 2), 0);
  size_t at = 0, produced = 0;
  // Never a null input: EVP_Cipher takes that for the final call.
  static const unsigned char nothing = 0;
  const unsigned char *input = r.data.empty() ? &nothing : r.data.data();
  if (r.one_shot) {
    if (EVP_Cipher(ctx.get(), o.out.data(), input, static_cast<unsigned int>(r.data.size())) < 0)
      return fail("one shot");
    produced = r.data.size();
  } else {
    for (size_t i = 0; i <= r.splits.size(); ++i) {
      if (i == r.copy_after) {
        Owned<EVP_CIPHER_CTX> copy(EVP_CIPHER_CTX_new());
        if (!copy || !EVP_CIPHER_CTX_copy(copy.get(), ctx.get())) return fail("copy");
        ctx = std::move(copy);
      }
      const size_t length =
          i < r.splits.size() ? std::min(r.splits[i], r.data.size() - at) : r.data.size() - at;
      int n = 0;
      if (!EVP_CipherUpdate(ctx.get(), o.out.data() + produced, &n, input + at,
                            static_cast<int>(length)))
        return fail("update");
      at += length;
      produced += static_cast<size_t>(n);
    }
    int n = 0;
    if (!EVP_CipherFinal_ex(ctx.get(), o.out.data() + produced, &n)) {
      o.out.resize(produced);
      return fail("final");
    }
    produced += static_cast<size_t>(n);
  }
  o.out.resize(produced);
  o.parameters_after_final_given = get_parameters(ctx.get(), o.parameters_after_final);
  ERR_clear_error();
  if (!get_iv(ctx.get(), false, o.original_iv) || !get_iv(ctx.get(), true, o.updated_iv))
    return fail("get IV");
  return o;
}

// The bits OpenSSL's own key schedule takes for |bits|: RC2_set_key makes
// 0 and anything above 1024 into 1024, after a cast to int.
bool bits_the_tool_refuses(const recipe &r) { return r.set_bits && (r.bits == 0 || r.bits > 1024); }

// Parameters of |der| read into a fresh context of the tool's and written
// again: the same bytes.
void round_trip(const recipe &r, const bytes &der) {
  const Owned<EVP_CIPHER> cipher(EVP_CIPHER_fetch(ours, r.name, "provider=quorvel-rc2"));
  const Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  bytes again;
  size_t bits = 0;
  if (!cipher || !ctx ||
      !EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, r.encrypt, nullptr) ||
      !set_parameters(ctx.get(), der) || !get_parameters(ctx.get(), again) || again != der ||
      !get_bits(ctx.get(), bits) ||
      static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx.get())) != bits / 8)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ours = OSSL_LIB_CTX_new();
  if (ours == nullptr || OSSL_PROVIDER_load(ours, "default") == nullptr ||
      load_rc2_provider(ours) == nullptr)
    std::abort();
  theirs = OSSL_LIB_CTX_new();
  if (theirs == nullptr || OSSL_PROVIDER_load(theirs, "default") == nullptr) std::abort();
  if (OSSL_PROVIDER_try_load(theirs, "legacy", 0) == nullptr) {
    OSSL_LIB_CTX_free(theirs);
    theirs = nullptr;
  }
  ERR_clear_error();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader in{data, size};
  const recipe r = read_recipe(in);
  const outcome mine = steps(ours, "quorvel-rc2", r);
  if (mine.parameters_after_init_given) round_trip(r, mine.parameters_after_init);
  if (mine.parameters_after_final_given) round_trip(r, mine.parameters_after_final);
  if (bits_the_tool_refuses(r)) {
    // No key schedule has 0 effective bits or more than 1024 (RFC 2268):
    // the tool refuses what OpenSSL's makes 1024 silently.
    if (mine.failed != "key bits") std::abort();
    return 0;
  }
  if (theirs == nullptr) {
    // No oracle here: what the tool encrypts with padding, it decrypts.
    if (!mine.failed.empty() || !r.encrypt || !r.padding || r.one_shot) return 0;
    recipe back = r;
    back.encrypt = false;
    back.data = mine.out;
    back.splits.clear();
    back.copy_after = SIZE_MAX;
    back.with_iv = true;
    std::memcpy(back.iv, mine.original_iv.data(), 8);
    back.with_parameters = false;
    back.set_bits = true;
    back.bits = mine.bits;
    back.key.assign(mine.key_length, 0);
    std::copy_n(r.key.begin(), std::min(r.key.size(), mine.key_length), back.key.begin());
    if (steps(ours, "quorvel-rc2", back).out != r.data) std::abort();
    return 0;
  }
  const outcome openssl = steps(theirs, "legacy", r);
  if (mine.failed != openssl.failed || mine.out != openssl.out ||
      mine.key_length != openssl.key_length || mine.bits != openssl.bits ||
      mine.original_iv != openssl.original_iv || mine.updated_iv != openssl.updated_iv)
    std::abort();
  // OpenSSL's writes a version of 0 for effective bits RFC 2268 gives
  // none, which no reader takes back; the tool's writes none.
  const bool known = mine.bits == 40 || mine.bits == 64 || mine.bits == 128;
  if (mine.parameters_after_init_given != (known && openssl.parameters_after_init_given) ||
      mine.parameters_after_final_given != (known && openssl.parameters_after_final_given) ||
      (mine.parameters_after_init_given &&
       mine.parameters_after_init != openssl.parameters_after_init) ||
      (mine.parameters_after_final_given &&
       mine.parameters_after_final != openssl.parameters_after_final))
    std::abort();
  return 0;
}
