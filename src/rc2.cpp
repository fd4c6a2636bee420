// SPDX-License-Identifier: Apache-2.0
// RC2 in CBC mode (RFC 2268) as a provider of the tool's own, for a device
// whose OpenSSL lacks the legacy module: the certificates of most containers
// made by OpenSSL 1.1 and older, Windows, macOS and NSS are under RC2.
// It offers the names, key lengths and parameters of OpenSSL's legacy
// provider, so that OpenSSL's own PKCS#12 and PBES2 code uses it unchanged.
#include <openssl/asn1.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "quorvel.hpp"

namespace {

// Implements RC2 block encryption, chains it in CBC mode and offers it to OpenSSL through dispatch
// tables. OpenSSL loads the provider, queries it for its cipher table, and creates a context whose
// template argument sets the default key length. An init call takes parameters, IV and key in that
// order and expands the key into the schedule; data calls fail until a key has been given. Update
// and final pass data through a one-block buffer in the context, while the one-shot call bypasses
// it, and both chain through the same running IV.
constexpr size_t block = 8;
// The longest key in octets, and also the size of the expansion buffer: 128 octets make the 64
// words of 16 bits in a schedule.
constexpr size_t max_key = 128;

// RFC 2268, section 2: a permutation of 0..255 from the digits of pi.
constexpr unsigned char pitable[256] = {
    0xd9, 0x78, 0xf9, 0xc4, 0x19, 0xdd, 0xb5, 0xed, 0x28, 0xe9, 0xfd, 0x79, 0x4a, 0xa0, 0xd8, 0x9d,
    0xc6, 0x7e, 0x37, 0x83, 0x2b, 0x76, 0x53, 0x8e, 0x62, 0x4c, 0x64, 0x88, 0x44, 0x8b, 0xfb, 0xa2,
    0x17, 0x9a, 0x59, 0xf5, 0x87, 0xb3, 0x4f, 0x13, 0x61, 0x45, 0x6d, 0x8d, 0x09, 0x81, 0x7d, 0x32,
    0xbd, 0x8f, 0x40, 0xeb, 0x86, 0xb7, 0x7b, 0x0b, 0xf0, 0x95, 0x21, 0x22, 0x5c, 0x6b, 0x4e, 0x82,
    0x54, 0xd6, 0x65, 0x93, 0xce, 0x60, 0xb2, 0x1c, 0x73, 0x56, 0xc0, 0x14, 0xa7, 0x8c, 0xf1, 0xdc,
    0x12, 0x75, 0xca, 0x1f, 0x3b, 0xbe, 0xe4, 0xd1, 0x42, 0x3d, 0xd4, 0x30, 0xa3, 0x3c, 0xb6, 0x26,
    0x6f, 0xbf, 0x0e, 0xda, 0x46, 0x69, 0x07, 0x57, 0x27, 0xf2, 0x1d, 0x9b, 0xbc, 0x94, 0x43, 0x03,
    0xf8, 0x11, 0xc7, 0xf6, 0x90, 0xef, 0x3e, 0xe7, 0x06, 0xc3, 0xd5, 0x2f, 0xc8, 0x66, 0x1e, 0xd7,
    0x08, 0xe8, 0xea, 0xde, 0x80, 0x52, 0xee, 0xf7, 0x84, 0xaa, 0x72, 0xac, 0x35, 0x4d, 0x6a, 0x2a,
    0x96, 0x1a, 0xd2, 0x71, 0x5a, 0x15, 0x49, 0x74, 0x4b, 0x9f, 0xd0, 0x5e, 0x04, 0x18, 0xa4, 0xec,
    0xc2, 0xe0, 0x41, 0x6e, 0x0f, 0x51, 0xcb, 0xcc, 0x24, 0x91, 0xaf, 0x50, 0xa1, 0xf4, 0x70, 0x39,
    0x99, 0x7c, 0x3a, 0x85, 0x23, 0xb8, 0xb4, 0x7a, 0xfc, 0x02, 0x36, 0x5b, 0x25, 0x55, 0x97, 0x31,
    0x2d, 0x5d, 0xfa, 0x98, 0xe3, 0x8a, 0x92, 0xae, 0x05, 0xdf, 0x29, 0x10, 0x67, 0x6c, 0xba, 0xc9,
    0xd3, 0x00, 0xe6, 0xcf, 0xe1, 0x9e, 0xa8, 0x2c, 0x63, 0x16, 0x01, 0x3f, 0x58, 0xe2, 0x89, 0xa9,
    0x0d, 0x38, 0x34, 0x1b, 0xab, 0x33, 0xff, 0xb0, 0xbb, 0x48, 0x0c, 0x5f, 0xb9, 0xb1, 0xcd, 0x2e,
    0xc5, 0xf3, 0xdb, 0x47, 0xe5, 0xa5, 0x9c, 0x77, 0x0a, 0xa6, 0x20, 0x68, 0xfe, 0x7f, 0xc1, 0xad};

// The version numbers RFC 2268 gives the effective key lengths that the
// PKCS#12 PBEs and OpenSSL write (section 6); others it does not know.
constexpr long version_40 = 0xa0, version_64 = 0x78, version_128 = 0x3a;

// Returns 0 for a length with no version number here, which callers must treat as failure. The
// number is not the length itself: 40 bits give 0xa0, which is 160.
long version_of(size_t bits) {
  return bits == 40 ? version_40 : bits == 64 ? version_64 : bits == 128 ? version_128 : 0;
}
// The inverse of version_of, again with 0 for a number it does not know, so a version read from
// outside cannot become a key length by accident.
size_t bits_of(long version) {
  return version == version_40 ? 40 : version == version_64 ? 64 : version == version_128 ? 128 : 0;
}

// Key expansion, RFC 2268 section 2: |bits| effective bits of |key|.
void expand(uint16_t k[64], const unsigned char *key, size_t length, size_t bits) {
  // Needs a length of 1 to 128 and bits of 1 to 1024, or the indices below leave the buffer. init
  // checks the first and set_ctx_params the second.
  unsigned char l[max_key];
  std::memcpy(l, key, length);
  // Stretches the key to 128 octets, each from the one before it and the one a key length back.
  // With a 5-octet key, l[5] comes from l[4] + l[0], and the cast keeps that sum modulo 256 as a
  // table index.
  for (size_t i = length; i < max_key; ++i)
    l[i] = pitable[static_cast<unsigned char>(l[i - 1] + l[i - length])];
  // The effective length in octets, rounded up, and a mask for the bits that count in the top one.
  // 40 bits give t8 = 5 and tm = 0xff; 63 bits give t8 = 8 and tm = 0x7f.
  const size_t t8 = (bits + 7) / 8;
  const unsigned char tm = static_cast<unsigned char>(0xff >> (8 * t8 - bits));
  // This is where the key strength is cut: everything below is recomputed from the last t8 octets
  // alone, so the schedule depends on no more than the effective bits.
  l[max_key - t8] = pitable[l[max_key - t8] & tm];
  // Runs downwards because each octet needs the two above it in their final form. For 40 bits it
  // starts at l[122], from l[123] and l[127]; for 1024 bits there is nothing left below and it
  // does not run.
  for (size_t i = max_key - t8; i-- > 0;) l[i] = pitable[l[i + 1] ^ l[i + t8]];
  // Words are little-endian whatever the host's byte order: the low octet comes first.
  for (size_t i = 0; i < 64; ++i) k[i] = static_cast<uint16_t>(l[2 * i] | l[2 * i + 1] << 8);
  // The buffer holds key material. OPENSSL_cleanse is used since a plain memset of a dying local
  // may be optimised away.
  OPENSSL_cleanse(l, sizeof l);
}

// The operand is widened to int before the shift, and the cast drops what passes bit 15: 0x8001
// rotated left by 1 is 0x0003. Both rotations expect s between 1 and 15.
uint16_t rol(uint16_t x, int s) { return static_cast<uint16_t>(x << s | x >> (16 - s)); }
uint16_t ror(uint16_t x, int s) { return static_cast<uint16_t>(x >> s | x << (16 - s)); }
// Rotation for each of the four words, indexed by word and not by round; both directions must use
// the same values.
constexpr int shift[4] = {1, 2, 3, 5};

// Reads octet by octet, so the block needs no alignment and the host's byte order does not matter:
// 0x34 0x12 becomes 0x1234.
void load(uint16_t r[4], const unsigned char *b) {
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
}
void store(unsigned char *b, const uint16_t r[4]) {
  for (int i = 0; i < 4; ++i) {
    b[2 * i] = static_cast<unsigned char>(r[i]);
    b[2 * i + 1] = static_cast<unsigned char>(r[i] >> 8);
  }
}

// Sections 3 and 4: five mixing rounds, a mashing round, six mixing rounds,
// a mashing round, five mixing rounds; decryption undoes them in reverse.
void encrypt_block(const uint16_t k[64], unsigned char *b) {
  uint16_t r[4];
  load(r, b);
  // Walks through the whole schedule once: 16 rounds of 4 words use k[0] to k[63].
  int j = 0;
  for (int round = 0; round < 16; ++round) {
    for (int i = 0; i < 4; ++i) {
      // The three other words, counted backwards and wrapping round. For i = 0 they are r[3], r[2]
      // and r[1]; for later words some were already changed in this round, so the order of the
      // loop is part of the cipher.
      const uint16_t a = r[(i + 3) % 4], c = r[(i + 2) % 4], d = r[(i + 1) % 4];
      // Where a bit of a is set the bit of c is added, elsewhere that of d. The sum is cut to 16
      // bits before the rotation, or carries would be rotated in.
      r[i] = rol(static_cast<uint16_t>(r[i] + k[j++] + (a & c) + (~a & d)), shift[i]);
    }
    // Rounds count from 0, so mashing follows the fifth and the eleventh. It adds a schedule word
    // picked by the low six bits of the preceding word, which keeps the index within 0 to 63.
    if (round == 4 || round == 10)
      for (int i = 0; i < 4; ++i) r[i] = static_cast<uint16_t>(r[i] + k[r[(i + 3) % 4] & 63]);
  }
  store(b, r);
}

void decrypt_block(const uint16_t k[64], unsigned char *b) {
  uint16_t r[4];
  load(r, b);
  // Takes the schedule from its end, as the last word mixed in must come out first.
  int j = 63;
  for (int round = 15; round >= 0; --round) {
    // Words go from 3 down to 0, so that a, c and d hold just what they held when encryption
    // changed this word. In ascending order the subtraction would use the wrong values.
    for (int i = 3; i >= 0; --i) {
      const uint16_t a = r[(i + 3) % 4], c = r[(i + 2) % 4], d = r[(i + 1) % 4];
      r[i] = static_cast<uint16_t>(ror(r[i], shift[i]) - k[j--] - (a & c) - (~a & d));
    }
    // After undoing rounds 15 to 11 comes the mash that followed round 10, and after 10 to 5 the
    // one that followed round 4; hence 11 and 5 here against 10 and 4 in encryption.
    if (round == 5 || round == 11)
      for (int i = 3; i >= 0; --i) r[i] = static_cast<uint16_t>(r[i] - k[r[(i + 3) % 4] & 63]);
  }
  store(b, r);
}

// The state of one cipher operation. It holds no pointers, which lets dup_ctx copy it whole and
// free_ctx wipe it as plain memory.
struct rc2_ctx {
  size_t key_length;  // octets
  // Independent of key_length: a 5-octet key given to a context with 128 effective bits is still
  // expanded with 128, unless a parameter changes this.
  size_t key_bits;    // effective
  bool encrypting = true;
  bool keyed = false;
  // Any nonzero value turns padding on.
  unsigned int padding = 1;
  // The IV an operation starts from, kept so that an init without an IV can start again from it;
  // iv below moves on with each block.
  unsigned char original_iv[block] = {};
  unsigned char iv[block] = {};
  unsigned char buffer[block] = {};
  // Octets waiting in buffer, 0 to 8. Between calls it stays at 8 only while a padded decryption
  // holds a block back.
  size_t buffered = 0;
  uint16_t schedule[64] = {};
  // The default effective length is the full key: 16 octets give 128 bits, 5 give 40.
  rc2_ctx(size_t length) : key_length(length), key_bits(length * 8) {}
};

// Puts one block through the cipher and leaves its ciphertext in c.iv for the next one, in either
// direction. Input is copied first, so out and in may be the same block.
void cbc(rc2_ctx &c, unsigned char *out, const unsigned char *in) {
  unsigned char b[block];
  std::memcpy(b, in, block);
  if (c.encrypting) {
    for (size_t i = 0; i < block; ++i) b[i] ^= c.iv[i];
    encrypt_block(c.schedule, b);
    std::memcpy(c.iv, b, block);
    std::memcpy(out, b, block);
  } else {
    // The ciphertext has to be kept aside: decrypt_block overwrites b, and c.iv is still needed
    // for the XOR before it can take the new value.
    unsigned char sealed[block];
    std::memcpy(sealed, b, block);
    decrypt_block(c.schedule, b);
    for (size_t i = 0; i < block; ++i) out[i] = b[i] ^ c.iv[i];
    std::memcpy(c.iv, sealed, block);
  }
  OPENSSL_cleanse(b, sizeof b);
}

// The two names OpenSSL has given the cipher's AlgorithmIdentifier
// parameters (3.0 and 3.4 on): a tool built against one may run on another.
constexpr const char *algorithm_id_names[] = {"alg_id_param", "algorithm-id-params"};

// Writes the DER of a SEQUENCE of version and IV. The IV is the running one, which equals the
// starting IV only until the first block has gone through, so it is to be asked for before any
// data.
bool get_algorithm_id(const rc2_ctx &c, OSSL_PARAM *p) {
  if (p->data_type != OSSL_PARAM_OCTET_STRING) return false;
  const long version = version_of(c.key_bits);
  const Owned<ASN1_TYPE> type(ASN1_TYPE_new());
  bool done = false;
  if (type && version != 0 &&
      ASN1_TYPE_set_int_octetstring(type.get(), version, const_cast<unsigned char *>(c.iv),
                                    block)) {
    // The first call only measures. For 128 bits the result is 15 octets; for 40 bits it is 16,
    // since 0xa0 has its top bit set and the INTEGER needs a leading zero.
    const int length = i2d_ASN1_TYPE(type.get(), nullptr);
    if (length > 0) {
      // Set before the buffer is looked at: a caller passing null data gets success and the size
      // to allocate, then calls again.
      p->return_size = static_cast<size_t>(length);
      // A copy of the pointer, because i2d_ASN1_TYPE advances the one it is given.
      unsigned char *out = static_cast<unsigned char *>(p->data);
      done = out == nullptr ||
             (p->data_size >= static_cast<size_t>(length) && i2d_ASN1_TYPE(type.get(), &out) == length);
    }
  }
  return done;
}

bool set_algorithm_id(rc2_ctx &c, const OSSL_PARAM *p) {
  if (p->data_type != OSSL_PARAM_OCTET_STRING) return false;
  const unsigned char *in = static_cast<const unsigned char *>(p->data);
  const Owned<ASN1_TYPE> type(d2i_ASN1_TYPE(nullptr, &in, static_cast<long>(p->data_size)));
  long version = 0;
  // Read into a local first, so that malformed parameters leave the context as it was. The
  // returned length must be exactly 8, which turns away shorter and longer IVs.
  unsigned char iv[block];
  const bool read =
      type && ASN1_TYPE_get_int_octetstring(type.get(), &version, iv, block) ==
                  static_cast<int>(block);
  const size_t bits = bits_of(version);
  if (!read || bits == 0) return false;
  // Both copies are set: init restarts from original_iv when it is given no IV, and so picks up
  // this one.
  std::memcpy(c.original_iv, iv, block);
  std::memcpy(c.iv, iv, block);
  // The key that follows has the length these bits give.
  c.key_bits = bits;
  c.key_length = bits / 8;
  return true;
}

// Serves both forms a caller may ask for: a copy into its buffer, or a pointer into the context,
// which is good only while the context lives and changes with it.
bool set_iv(OSSL_PARAM *p, const unsigned char *iv) {
  return OSSL_PARAM_set_octet_string(p, iv, block) || OSSL_PARAM_set_octet_ptr(p, iv, block);
}

int get_ctx_params(void *vctx, OSSL_PARAM params[]) {
  const auto &c = *static_cast<rc2_ctx *>(vctx);
  OSSL_PARAM *p;
  if (((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) != nullptr &&
       !OSSL_PARAM_set_size_t(p, c.key_length)) ||
      ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) != nullptr &&
       !OSSL_PARAM_set_size_t(p, block)) ||
      ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_PADDING)) != nullptr &&
       !OSSL_PARAM_set_uint(p, c.padding)) ||
      ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_NUM)) != nullptr &&
       !OSSL_PARAM_set_uint(p, 0)) ||
      ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IV)) != nullptr &&
       !set_iv(p, c.original_iv)) ||
      ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_UPDATED_IV)) != nullptr &&
       !set_iv(p, c.iv)) ||
      ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_RC2_KEYBITS)) != nullptr &&
       !OSSL_PARAM_set_size_t(p, c.key_bits)))
    return 0;
  for (const char *name : algorithm_id_names)
    if ((p = OSSL_PARAM_locate(params, name)) != nullptr && !get_algorithm_id(c, p)) return 0;
  return 1;
}

int set_ctx_params(void *vctx, const OSSL_PARAM params[]) {
  auto &c = *static_cast<rc2_ctx *>(vctx);
  if (params == nullptr) return 1;
  const OSSL_PARAM *p;
  size_t value = 0;
  // The upper bound is what expand can hold. This changes only the announced length; the key
  // passed to init sets it again.
  if ((p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN)) != nullptr) {
    if (!OSSL_PARAM_get_size_t(p, &value) || value < 1 || value > max_key) return 0;
    c.key_length = value;
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_PADDING)) != nullptr &&
      !OSSL_PARAM_get_uint(p, &c.padding))
    return 0;
  // 1024 is 8 times 128 octets, the most that expand can index. A new value has no effect on an
  // existing schedule until a key is given again.
  if ((p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_RC2_KEYBITS)) != nullptr) {
    if (!OSSL_PARAM_get_size_t(p, &value) || value < 1 || value > 1024) return 0;
    c.key_bits = value;
  }
  // Handled last, so an AlgorithmIdentifier overrides a key length or effective bits passed in the
  // same array.
  for (const char *name : algorithm_id_names)
    if ((p = OSSL_PARAM_locate_const(params, name)) != nullptr && !set_algorithm_id(c, p)) return 0;
  return 1;
}

int init(void *vctx, const unsigned char *key, size_t key_length, const unsigned char *iv,
         size_t iv_length, const OSSL_PARAM params[], bool encrypting) {
  auto &c = *static_cast<rc2_ctx *>(vctx);
  // Parameters come first: the effective bits must be known when the key is expanded, and an IV
  // passed as an argument replaces one from the parameters.
  if (!set_ctx_params(vctx, params)) return 0;
  c.encrypting = encrypting;
  // Drops whatever an unfinished earlier operation left in the buffer.
  c.buffered = 0;
  if (iv != nullptr) {
    if (iv_length != block) return 0;
    std::memcpy(c.original_iv, iv, block);
    std::memcpy(c.iv, iv, block);
  } else {
    std::memcpy(c.iv, c.original_iv, block);
  }
  // Without a key the old schedule stays in use. It serves both directions, so a context can be
  // restarted, even the other way round, with just a new IV.
  if (key != nullptr) {
    if (key_length < 1 || key_length > max_key) return 0;
    c.key_length = key_length;
    expand(c.schedule, key, key_length, c.key_bits);
    c.keyed = true;
  }
  return 1;
}

int encrypt_init(void *vctx, const unsigned char *key, size_t key_length, const unsigned char *iv,
                 size_t iv_length, const OSSL_PARAM params[]) {
  return init(vctx, key, key_length, iv, iv_length, params, true);
}
int decrypt_init(void *vctx, const unsigned char *key, size_t key_length, const unsigned char *iv,
                 size_t iv_length, const OSSL_PARAM params[]) {
  return init(vctx, key, key_length, iv, iv_length, params, false);
}

// Whole blocks go out as they fill; with padding, a decryption holds the
// last one back for the final call, which takes the padding off.
int update(void *vctx, unsigned char *out, size_t *out_length, size_t out_size,
           const unsigned char *in, size_t in_length) {
  auto &c = *static_cast<rc2_ctx *>(vctx);
  if (!c.keyed) return 0;
  const bool hold = !c.encrypting && c.padding != 0;
  // Works out the output before touching any state. A padded decryption of 16 octets on an empty
  // buffer has two full blocks but releases one, so 8 octets of room are enough.
  const size_t total = c.buffered + in_length;
  size_t blocks = total / block;
  if (hold && blocks > 0 && total % block == 0) --blocks;
  // Nothing has been consumed yet, so the caller may repeat the call with a larger buffer.
  if (out_size < blocks * block) return 0;
  size_t produced = 0;
  for (size_t i = 0; i < in_length; ++i) {
    // A full buffer is emptied only when another octet arrives, which proves that its block is not
    // the last one.
    if (c.buffered == block) {
      cbc(c, out + produced, c.buffer);
      produced += block;
      c.buffered = 0;
    }
    c.buffer[c.buffered++] = in[i];
  }
  // Without holding back, a block completed by the last octet goes out now: 5 buffered and 11 new
  // octets give two blocks and leave the buffer empty.
  if (c.buffered == block && !hold) {
    cbc(c, out + produced, c.buffer);
    produced += block;
    c.buffered = 0;
  }
  *out_length = produced;
  return 1;
}

int finish(void *vctx, unsigned char *out, size_t *out_length, size_t out_size) {
  auto &c = *static_cast<rc2_ctx *>(vctx);
  *out_length = 0;
  if (!c.keyed) return 0;
  // Without padding there is nothing to add or remove, and a partial block left over is an error.
  if (c.padding == 0) return c.buffered == 0 ? 1 : 0;
  if (c.encrypting) {
    if (out_size < block) return 0;
    // Between 1 and 8: 3 buffered octets get five of value 5, and an empty buffer gets a whole
    // block of 8s, so that decryption can always tell padding from data.
    const auto pad = static_cast<unsigned char>(block - c.buffered);
    std::memset(c.buffer + c.buffered, pad, pad);
    cbc(c, out, c.buffer);
    c.buffered = 0;
    *out_length = block;
    return 1;
  }
  // update has held back exactly one full block if the input was a nonzero multiple of 8 octets;
  // empty or cut-off input fails here.
  if (c.buffered != block) return 0;
  unsigned char plain[block];
  cbc(c, plain, c.buffer);
  c.buffered = 0;
  const unsigned char pad = plain[block - 1];
  // The range is checked before pad is used in arithmetic. A value out of range makes the loop
  // below start at its end and length stay 0.
  bool sound = pad >= 1 && pad <= block;
  // Each padding octet must have the same value: a last octet of 3 means that plain[5] to plain[7]
  // are compared and 5 octets are returned.
  for (size_t i = block - (sound ? pad : 0); i < block; ++i) sound = sound && plain[i] == pad;
  const size_t length = sound ? block - pad : 0;
  if (sound && out_size >= length) {
    std::memcpy(out, plain, length);
    *out_length = length;
  }
  OPENSSL_cleanse(plain, sizeof plain);
  return sound && out_size >= length ? 1 : 0;
}

// One call for whole blocks, with neither padding nor the buffer. It refuses a partial block
// outright, and moves the running IV on as update does.
int cipher(void *vctx, unsigned char *out, size_t *out_length, size_t out_size,
           const unsigned char *in, size_t in_length) {
  auto &c = *static_cast<rc2_ctx *>(vctx);
  if (!c.keyed || in_length % block != 0 || out_size < in_length) return 0;
  for (size_t i = 0; i < in_length; i += block) cbc(c, out + i, in + i);
  *out_length = in_length;
  return 1;
}

void free_ctx(void *vctx) {
  auto *c = static_cast<rc2_ctx *>(vctx);
  if (c == nullptr) return;
  // Wipes the schedule, the IVs and any buffered data before the memory goes back to the
  // allocator.
  OPENSSL_cleanse(c, sizeof *c);
  delete c;
}

// The copy has its own schedule, running IV and buffer, so both contexts can go on separately from
// the same point. Returns null when memory runs out.
void *dup_ctx(void *vctx) { return new (std::nothrow) rc2_ctx(*static_cast<rc2_ctx *>(vctx)); }

// The lists here and below are static because the caller receives only a pointer to them.
const OSSL_PARAM *gettable_params(void *) {
  static const OSSL_PARAM list[] = {OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
                                    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
                                    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
                                    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
                                    OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
                                    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
                                    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
                                    OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
                                    OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
                                    OSSL_PARAM_END};
  return list;
}

// Must be kept in step with get_ctx_params: it names what a caller may ask of a context.
const OSSL_PARAM *gettable_ctx_params(void *, void *) {
  static const OSSL_PARAM list[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
      OSSL_PARAM_uint(OSSL_CIPHER_PARAM_NUM, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, nullptr),
      OSSL_PARAM_octet_string(algorithm_id_names[0], nullptr, 0),
      OSSL_PARAM_octet_string(algorithm_id_names[1], nullptr, 0),
      OSSL_PARAM_END};
  return list;
}

// The IV is missing here on purpose of the interface: set_ctx_params does not read it, and it
// arrives through init or inside an AlgorithmIdentifier.
const OSSL_PARAM *settable_ctx_params(void *, void *) {
  static const OSSL_PARAM list[] = {OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
                                    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
                                    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, nullptr),
                                    OSSL_PARAM_octet_string(algorithm_id_names[0], nullptr, 0),
                                    OSSL_PARAM_octet_string(algorithm_id_names[1], nullptr, 0),
                                    OSSL_PARAM_END};
  return list;
}

template <size_t bits>
void *new_ctx(void *) {
  return new (std::nothrow) rc2_ctx(bits / 8);
}

// Answers for the cipher itself, before any context exists, so the key length is the fixed default
// of the name and not one set later.
template <size_t bits>
int get_params(OSSL_PARAM params[]) {
  OSSL_PARAM *p;
  if (((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE)) != nullptr &&
       !OSSL_PARAM_set_uint(p, EVP_CIPH_CBC_MODE)) ||
      ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) != nullptr &&
       !OSSL_PARAM_set_size_t(p, bits / 8)) ||
      ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) != nullptr &&
       !OSSL_PARAM_set_size_t(p, block)) ||
      ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE)) != nullptr &&
       !OSSL_PARAM_set_size_t(p, block)))
    return 0;
  // None of these features applies to this cipher, and each is answered with 0.
  for (const char *flag :
       {OSSL_CIPHER_PARAM_AEAD, OSSL_CIPHER_PARAM_CUSTOM_IV, OSSL_CIPHER_PARAM_CTS,
        OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, OSSL_CIPHER_PARAM_HAS_RAND_KEY})
    if ((p = OSSL_PARAM_locate(params, flag)) != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
  return 1;
}

using fn = void (*)();

// One table for each default key length; only the context's creation and get_params differ between
// them. The casts hide the signatures from the compiler, so each function must match exactly what
// OpenSSL expects for its number.
template <size_t bits>
const OSSL_DISPATCH cipher_functions[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, reinterpret_cast<fn>(new_ctx<bits>)},
    {OSSL_FUNC_CIPHER_FREECTX, reinterpret_cast<fn>(free_ctx)},
    {OSSL_FUNC_CIPHER_DUPCTX, reinterpret_cast<fn>(dup_ctx)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, reinterpret_cast<fn>(encrypt_init)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, reinterpret_cast<fn>(decrypt_init)},
    {OSSL_FUNC_CIPHER_UPDATE, reinterpret_cast<fn>(update)},
    {OSSL_FUNC_CIPHER_FINAL, reinterpret_cast<fn>(finish)},
    {OSSL_FUNC_CIPHER_CIPHER, reinterpret_cast<fn>(cipher)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, reinterpret_cast<fn>(get_params<bits>)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, reinterpret_cast<fn>(gettable_params)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, reinterpret_cast<fn>(get_ctx_params)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, reinterpret_cast<fn>(set_ctx_params)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, reinterpret_cast<fn>(gettable_ctx_params)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, reinterpret_cast<fn>(settable_ctx_params)},
    {0, nullptr}};

// The names and default key lengths of OpenSSL's legacy provider.
const OSSL_ALGORITHM ciphers[] = {
    {"RC2-CBC:RC2:1.2.840.113549.3.2", "provider=quorvel-rc2", cipher_functions<128>,
     "RC2 in CBC mode, RFC 2268"},
    {"RC2-40-CBC", "provider=quorvel-rc2", cipher_functions<40>, "RC2-40 in CBC mode"},
    {"RC2-64-CBC", "provider=quorvel-rc2", cipher_functions<64>, "RC2-64 in CBC mode"},
    {nullptr, nullptr, nullptr, nullptr}};

// The answer never changes, so OpenSSL may cache it. Operations other than ciphers get null.
const OSSL_ALGORITHM *query_operation(void *, int operation, int *no_cache) {
  *no_cache = 0;
  return operation == OSSL_OP_CIPHER ? ciphers : nullptr;
}

const OSSL_DISPATCH provider_functions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<fn>(query_operation)}, {0, nullptr}};

int provider_init(const OSSL_CORE_HANDLE *, const OSSL_DISPATCH *, const OSSL_DISPATCH **out,
                  void **provctx) {
  // Gives OpenSSL a non-null provider context. The functions that receive it ignore it, so sharing
  // one address between library contexts does no harm, and no teardown function is needed.
  static int context;
  *out = provider_functions;
  *provctx = &context;
  return 1;
}

}  // namespace

// Registers the provider under its name and then activates it, which runs provider_init. Returns
// null if either step fails.
OSSL_PROVIDER *load_rc2_provider(OSSL_LIB_CTX *context) {
  if (OSSL_PROVIDER_add_builtin(context, rc2_provider_name, provider_init) != 1) return nullptr;
  // The 0 means that the fallback providers are not retained: a caller that also needs the default
  // provider in this library context has to load it explicitly.
  return OSSL_PROVIDER_try_load(context, rc2_provider_name, 0);
}
