// SPDX-License-Identifier: Apache-2.0
#include "fixtures.hpp"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/inotify.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "quorvel.hpp"

// Makes the PKCS#12 containers, keys and certificates that tests feed to the quorvel tool, and
// runs the tool as a child process. A container goes through fixed stages: bags are filled, bags
// are sealed into safes, safes go into a PFX, and a MAC over the encoded safes comes last. Other
// functions decode such a container again to check, replace or falsify its parameters. On the
// process side, start spawns the tool with its output on pipes, and collect drains them and reaps
// the child, so a started process is to be finished once. The strace and inotify helpers let a
// test wait for, or stop at, a certain system call.
extern char **environ;

namespace fixtures {

namespace {

// Turns a failed call into an exception, so that a test never goes on with a half-built object.
// The argument is a bool, so a call that reports errors as a negative number must be compared at
// the call site, as is done for RAND_bytes and X509_sign.
void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}

// Fixtures are made with the same providers as the tool uses, left for
// OpenSSL's own clean-up at exit as the tool leaves them.
bool providers_loaded() {
  // Static, so the load is tried once per process and its outcome, good or bad, is kept. The
  // default provider has to be named here: once a provider is loaded explicitly, OpenSSL no longer
  // loads the default one by itself.
  static OSSL_PROVIDER *const base = OSSL_PROVIDER_load(nullptr, "default");
  // An OpenSSL built without the legacy module has RC2 from the tool's own
  // provider, as the tool does.
  static OSSL_PROVIDER *const legacy = [] {
    OSSL_PROVIDER *module = OSSL_PROVIDER_load(nullptr, "legacy");
    return module != nullptr ? module : load_rc2_provider(nullptr);
  }();
  return base != nullptr && legacy != nullptr;
}

// The text is stored as it stands, without being parsed as a date, so a certificate can carry a
// time that is malformed or does not fit its type.
Owned<ASN1_STRING> raw_time(int type, const std::string &text) {
  Owned<ASN1_STRING> time(ASN1_STRING_type_new(type));
  check(time && ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size())), "time");
  return time;
}

// OpenSSL takes a salt length of 0 for its default; some producers really
// write empty salts.
void empty_salt(X509_ALGOR *alg) {
  // A PKCS#12 PBE holds its salt directly in its parameter, while PBES2 holds it one level further
  // down, in the parameter of its key derivation. What unpack returns is a decoded structure apart
  // from |alg|, so a change counts only once it has been packed back.
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
    auto pbe = unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter);
    check(pbe && ASN1_STRING_set(pbe->salt, "", 0) &&
              ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe.get(), &alg->parameter),
          "empty salt");
    return;
  }
  auto pbe2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter);
  check(pbe2 != nullptr, "PBES2 parameters");
  // Packing goes from the inside out: the derivation's parameter into the PBES2 structure first,
  // then that structure into |alg|. The other way round, |alg| would still hold the old salt.
  auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter);
  check(kdf && ASN1_STRING_set(kdf->salt->value.octet_string, "", 0) &&
            ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf.get(),
                                    &pbe2->keyfunc->parameter) &&
            ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2.get(), &alg->parameter),
        "empty salt");
}

// A PKCS#12 PBE for a PBE NID, or PBES2 with PBKDF2 for a cipher NID.
X509_ALGOR *encryption(int nid, const protection &p) {
  // May return null, which callers check; otherwise the caller owns the result. The null salts
  // passed below make OpenSSL draw random ones, so two calls with the same settings give different
  // parameters.
  X509_ALGOR *alg = nullptr;
  const EVP_CIPHER *cipher = EVP_get_cipherbynid(nid);
  // The NID decides the scheme. NID_aes_256_cbc names a cipher and so gives PBES2, whereas
  // NID_pbe_WithSHA1And40BitRC2_CBC has no cipher of its own and falls through to PKCS5_pbe_set. A
  // nonzero scrypt_n picks scrypt with r = 8 and p = 1, and then iterations and prf have no
  // effect.
  if (cipher != nullptr && p.scrypt_n != 0)
    alg = PKCS5_pbe2_set_scrypt(cipher, nullptr, 16, nullptr, p.scrypt_n, 8, 1);
  else if (cipher != nullptr)
    alg = PKCS5_pbe2_set_iv(cipher, p.iterations, nullptr, 16, nullptr, p.prf);
  else
    alg = PKCS5_pbe_set(nid, p.iterations, nullptr, 8);
  // This has to happen before anything is encrypted with |alg|: the key is derived from the salt,
  // so a later change would leave data that its own parameters cannot open.
  if (alg != nullptr && p.empty_salts) empty_salt(alg);
  return alg;
}

// The password as OpenSSL's calls take it: null and length 0 for none.
const char *password_of(const container_spec &wanted) {
  // Null and "" are different passwords in the PKCS#12 key derivation: an empty one still
  // contributes its two-byte terminator, a null one nothing. The pointer is borrowed from |wanted|
  // and is valid as long as that is.
  return wanted.null_password ? nullptr : wanted.password.c_str();
}
// With -1 OpenSSL measures the string itself, so a password ends at its first NUL byte.
int length_of(const container_spec &wanted) { return wanted.null_password ? 0 : -1; }

// Puts a tag and a length before |content|. A length below 0x80 is a single byte; a longer one is
// 0x82 and two bytes, high byte first. With 300 bytes of content, 0x012c, the header after the tag
// is 82 01 2c. From 0x10000 on the length would not fit in two bytes, and check throws.
bytes der(unsigned char tag, const bytes &content) {
  bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    check(n < 0x10000, "DER length");
    out.insert(out.end(),
               {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// A safeContentsBag holding |inner|; OpenSSL has no call that makes one.
PKCS12_SAFEBAG *safe_contents_bag(const STACK_OF(PKCS12_SAFEBAG) * inner) {
  // A null |out| makes the i2d call allocate the buffer, which then has to be released with
  // OPENSSL_free. |inner| is only encoded, not taken over, so the caller still owns its bags.
  unsigned char *out = nullptr;
  int length = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(inner), &out,
                             ASN1_ITEM_rptr(PKCS12_SAFEBAGS));
  check(length > 0, "SafeContents");
  const bytes contents(out, out + length);
  OPENSSL_free(out);
  // Without this reset the next i2d call would take |out| for a buffer of the caller's and write
  // into freed memory.
  out = nullptr;
  length = i2d_ASN1_OBJECT(OBJ_nid2obj(NID_safeContentsBag), &out);
  check(length > 0, "bag type");
  bytes body(out, out + length);
  OPENSSL_free(out);
  // A SafeBag is a SEQUENCE (0x30) of the bag type's OID and the value under an explicit [0] tag
  // (0xa0), so the OID already in |body| must come first.
  const bytes value = der(0xa0, contents);
  body.insert(body.end(), value.begin(), value.end());
  const bytes bag = der(0x30, body);
  // d2i moves the pointer it is given past what it has read, hence a separate variable.
  const unsigned char *in = bag.data();
  PKCS12_SAFEBAG *made = d2i_PKCS12_SAFEBAG(nullptr, &in, static_cast<long>(bag.size()));
  check(made != nullptr, "safeContentsBag");
  return made;
}

// Returns a safe that the caller owns. With cert_pbe at -1 the bags are packed unencrypted.
// Otherwise the encrypted safe is put together by hand, since PKCS12_pack_p7encdata would make its
// own algorithm and leave no room for the one from encryption(), with its scrypt or empty salt.
PKCS7 *seal(STACK_OF(PKCS12_SAFEBAG) * bags, const container_spec &wanted) {
  check(providers_loaded(), "providers");
  if (wanted.algorithms.cert_pbe == -1) return PKCS12_pack_p7data(bags);
  Owned<PKCS7> safe(PKCS7_new());
  check(safe && PKCS7_set_type(safe.get(), NID_pkcs7_encrypted), "safe");
  PKCS7_ENC_CONTENT *content = safe->d.encrypted->enc_data;
  // PKCS7_set_type has already filled in an algorithm, so it is freed before its pointer is
  // overwritten. The same goes for the data below.
  X509_ALGOR_free(content->algorithm);
  content->algorithm = encryption(wanted.algorithms.cert_pbe, wanted.algorithms);
  check(content->algorithm != nullptr, "certificate encryption");
  ASN1_OCTET_STRING_free(content->enc_data);
  // The key is derived from content->algorithm, which therefore must be complete by now. The final
  // 1 has OpenSSL wipe the plaintext encoding after use.
  content->enc_data = PKCS12_item_i2d_encrypt(content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS),
                                              password_of(wanted), length_of(wanted), bags, 1);
  check(content->enc_data != nullptr, "certificate safe");
  return safe.release();
}

// Serves both the PRF of PBKDF2 and the HMAC of PBMAC1. An unlisted NID gives null, which
// pbmac1_of turns into an exception.
const EVP_MD *hmac_digest(int nid) {
  switch (nid) {
    case NID_hmacWithSHA1:
      return EVP_sha1();
    case NID_hmacWithSHA224:
      return EVP_sha224();
    case NID_hmacWithSHA256:
      return EVP_sha256();
    case NID_hmacWithSHA384:
      return EVP_sha384();
    case NID_hmacWithSHA512:
      return EVP_sha512();
    case NID_hmacWithMD5:
      return EVP_md5();
    case NID_sha256:  // a digest where an HMAC belongs; computed as HMAC-SHA256
      return EVP_sha256();
    default:
      return nullptr;
  }
}

// Gives the bytes that a MAC covers: the encoded sequence of safes, without the PFX around it. For
// a decoded container the safes are encoded afresh, so the result equals the stored bytes only if
// those are encoded the way OpenSSL does it.
bytes encode_safes(const STACK_OF(PKCS7) * safes) {
  unsigned char *out = nullptr;
  const int length = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(safes), &out,
                                   ASN1_ITEM_rptr(PKCS12_AUTHSAFES));
  check(length > 0, "authSafe");
  bytes encoded(out, out + length);
  OPENSSL_free(out);
  return encoded;
}

// Computes PBMAC1 in two steps: PBKDF2 makes a key from the password, and HMAC with that key runs
// over |content|. The password goes in as its raw bytes at full length, not in the two-byte form
// that the classic PKCS#12 MAC uses.
bytes pbmac1_of(const bytes &content, const std::string &password, const PBKDF2PARAM *kdf,
                int hmac_nid) {
  // The PRF is an optional field, and its absence means HMAC-SHA1 by the definition of PBKDF2.
  const int prf = kdf->prf ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
  const EVP_MD *prf_md = hmac_digest(prf);
  const EVP_MD *hmac_md = hmac_digest(hmac_nid);
  check(prf_md && hmac_md, "PBMAC1 digests");
  // Without a stated key length, the key is as long as the PRF's digest, for example 32 bytes for
  // HMAC-SHA256.
  const int key_length =
      kdf->keylength ? static_cast<int>(ASN1_INTEGER_get(kdf->keylength)) : EVP_MD_get_size(prf_md);
  bytes key(static_cast<size_t>(key_length));
  const ASN1_OCTET_STRING *salt = kdf->salt->value.octet_string;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  check(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          ASN1_STRING_get0_data(salt), ASN1_STRING_length(salt),
                          static_cast<int>(ASN1_INTEGER_get(kdf->iter)), prf_md, key_length,
                          key.data()) == 1 &&
            HMAC(hmac_md, key.data(), key_length, content.data(), content.size(), mac,
                 &mac_length) != nullptr,
        "PBMAC1");
  return bytes(mac, mac + mac_length);
}

// Replaces the classic MAC that PKCS12_set_mac made by PBMAC1; MacData's
// own salt and count stay as placeholders.
void set_pbmac1(PKCS12 *p12, const STACK_OF(PKCS7) * safes, const std::string &password,
                const pbmac1_parameters &wanted) {
  // Called for the MacData structure it creates; its digest is overwritten at the end. The
  // pointers fetched next point into |p12| itself, which is why editing through the const_casts
  // changes the container.
  check(PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 8, 1, EVP_sha256()), "MAC");
  const ASN1_OCTET_STRING *digest = nullptr;
  const X509_ALGOR *mac_alg = nullptr;
  PKCS12_get0_mac(&digest, &mac_alg, nullptr, nullptr, p12);
  auto *alg = const_cast<X509_ALGOR *>(mac_alg);

  bytes salt(static_cast<size_t>(wanted.salt_length));
  check(RAND_bytes(salt.data(), wanted.salt_length) == 1, "salt");
  // The order of the two pushes matters: derivation first, HMAC second, since pbmac1_matches and
  // set_pbmac1_count find them by index. Once pushed, both belong to |schemes| and are freed with
  // it.
  Owned<X509_ALGORS> schemes(sk_X509_ALGOR_new_null());
  X509_ALGOR *kdf_alg = PKCS5_pbkdf2_set(wanted.iterations, salt.data(), wanted.salt_length,
                                         wanted.prf, wanted.key_length);
  X509_ALGOR *hmac_alg = X509_ALGOR_new();
  check(schemes && kdf_alg && hmac_alg &&
            X509_ALGOR_set0(hmac_alg, OBJ_nid2obj(wanted.hmac), V_ASN1_NULL, nullptr) &&
            sk_X509_ALGOR_push(schemes.get(), kdf_alg) &&
            sk_X509_ALGOR_push(schemes.get(), hmac_alg),
        "PBMAC1 parameters");
  // Decoded from the very parameter that goes into the container, so the MAC is computed with what
  // a reader will find there.
  auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), kdf_alg->parameter);
  ASN1_OBJECT_free(alg->algorithm);
  alg->algorithm = OBJ_nid2obj(NID_pbmac1);
  check(kdf && ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(X509_ALGORS), schemes.get(), &alg->parameter),
        "PBMAC1 algorithm");

  bytes mac = pbmac1_of(encode_safes(safes), password, kdf.get(), wanted.hmac);
  // digest_change falsifies the length of the MAC. For a 32-byte MAC, -4 leaves its first 28
  // bytes, 3 appends three bytes of 0x5a to make 35, and 0 leaves it intact. A negative value must
  // not exceed the MAC's own length.
  if (wanted.digest_change < 0) mac.resize(mac.size() - static_cast<size_t>(-wanted.digest_change));
  mac.insert(mac.end(), static_cast<size_t>(std::max(wanted.digest_change, 0)), 0x5a);
  check(ASN1_OCTET_STRING_set(const_cast<ASN1_OCTET_STRING *>(digest), mac.data(),
                              static_cast<int>(mac.size())),
        "PBMAC1 digest");
}

}  // namespace

// Recomputes the MAC from the container's own parameters and compares. False covers a container
// that does not decode, one without a MAC and one with another kind of MAC, as well as a mismatch;
// a digest that hmac_digest does not list throws instead.
bool pbmac1_matches(const bytes &container, const std::string &password) {
  Owned<PKCS12> p12 = decode(container);
  if (!p12 || !PKCS12_mac_present(p12.get())) return false;
  const ASN1_OCTET_STRING *digest = nullptr;
  const X509_ALGOR *mac_alg = nullptr;
  PKCS12_get0_mac(&digest, &mac_alg, nullptr, nullptr, p12.get());
  if (OBJ_obj2nid(mac_alg->algorithm) != NID_pbmac1) return false;
  auto schemes = unpack<X509_ALGORS>(ASN1_ITEM_rptr(X509_ALGORS), mac_alg->parameter);
  if (!schemes || sk_X509_ALGOR_num(schemes.get()) != 2) return false;
  auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM),
                                 sk_X509_ALGOR_value(schemes.get(), 0)->parameter);
  Owned<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!kdf || !safes) return false;
  const bytes mac = pbmac1_of(encode_safes(safes.get()), password, kdf.get(),
                              OBJ_obj2nid(sk_X509_ALGOR_value(schemes.get(), 1)->algorithm));
  // The comparison includes the length, so a shortened or extended digest does not match even
  // where the common bytes agree.
  return mac == bytes(ASN1_STRING_get0_data(digest),
                      ASN1_STRING_get0_data(digest) + ASN1_STRING_length(digest));
}

// Members not listed take the defaults of the struct.
const protection modern{NID_aes_256_cbc, NID_aes_256_cbc};
// Filled by position, so reordering the members of the struct would silently change what these
// values mean. RC2 is absent from OpenSSL's default provider, which is why providers_loaded
// insists on a second one.
const protection legacy{NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                        NID_pbe_WithSHA1And40BitRC2_CBC,
                        NID_hmacWithSHA256,
                        2048,
                        EVP_sha1,
                        2048};

// Keys are generated on first use and kept until exit, so the same number gives the same key
// throughout a process. The caller must not free the result. |which| runs from 0 to 3, and at()
// throws beyond that. Key 3 is the one that make_certificate signs with.
EVP_PKEY *rsa_key(int which) {
  static std::array<Owned<EVP_PKEY>, 4> keys;
  Owned<EVP_PKEY> &key = keys.at(which);
  if (!key) key.reset(EVP_RSA_gen(1024));
  check(key != nullptr, "RSA key");
  return key.get();
}

// One key for the whole process, owned by the static; callers borrow it.
EVP_PKEY *ec_key() {
  static Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key");
  return key.get();
}

// A field that starts with '+' joins the previous entry's RDN instead of opening a new one. {"CN",
// "a"}, {"+OU", "b"} gives one RDN with two attributes, while "OU" without the plus gives two
// RDNs. OpenSSL takes this as the last argument, -1 for joining and 0 for a new set.
Owned<X509_NAME> make_name(const std::vector<std::pair<std::string, std::string>> &entries) {
  Owned<X509_NAME> name(X509_NAME_new());
  for (const auto &[field, value] : entries) {
    const bool joined = field[0] == '+';
    const std::string type = joined ? field.substr(1) : field;
    // A string type rather than MBSTRING_UTF8: no length limits, so that an
    // empty common name can be made.
    check(X509_NAME_add_entry_by_txt(name.get(), type.c_str(), V_ASN1_UTF8STRING,
                                     reinterpret_cast<const unsigned char *>(value.data()),
                                     static_cast<int>(value.size()), -1, joined ? -1 : 0),
          "name entry");
  }
  return name;
}

// The conditions run from left to right, and the signature has to be the last, as it covers the
// fields set before it. Version 2 is the encoding of X.509 v3. The setters copy what they get, so
// the temporary names and times may go. Signing uses rsa_key(3) whatever issuer name is wanted, so
// names and signature need not agree.
Owned<X509> make_certificate(const certificate_spec &wanted) {
  Owned<X509> x(X509_new());
  check(x && X509_set_version(x.get(), 2) &&
            ASN1_INTEGER_set(X509_get_serialNumber(x.get()), wanted.serial) &&
            X509_set_subject_name(x.get(), make_name(wanted.subject).get()) &&
            X509_set_issuer_name(x.get(), make_name(wanted.issuer).get()) &&
            X509_set1_notBefore(x.get(), raw_time(wanted.time_type, wanted.not_before).get()) &&
            X509_set1_notAfter(x.get(), raw_time(wanted.time_type, wanted.not_after).get()) &&
            X509_set_pubkey(x.get(), wanted.key ? wanted.key : rsa_key()) &&
            X509_sign(x.get(), rsa_key(3), EVP_sha256()) > 0,
        "certificate");
  return x;
}

bytes make_container(const container_spec &wanted) {
  Owned<STACK_OF(PKCS12_SAFEBAG)> cert_bags(sk_PKCS12_SAFEBAG_new_null());
  Owned<STACK_OF(PKCS12_SAFEBAG)> key_bags(sk_PKCS12_SAFEBAG_new_null());
  // The SHA-1 digest of the certificate serves as localKeyID on both its bag and the first key's,
  // which is how a reader pairs the two. The length stays 0 without a certificate, and then the
  // key gets no ID.
  unsigned char key_id[EVP_MAX_MD_SIZE];
  unsigned int key_id_length = 0;
  if (wanted.certificate) {
    PKCS12_SAFEBAG *bag = PKCS12_SAFEBAG_create_cert(wanted.certificate);
    // The push comes first so that the stack owns the bag before the attributes are added.
    check(bag && sk_PKCS12_SAFEBAG_push(cert_bags.get(), bag) &&
              X509_digest(wanted.certificate, EVP_sha1(), key_id, &key_id_length) &&
              PKCS12_add_friendlyname_utf8(bag, "device key", -1) &&
              PKCS12_add_localkeyid(bag, key_id, static_cast<int>(key_id_length)),
          "certificate bag");
  }
  for (X509 *ca : wanted.ca) {
    PKCS12_SAFEBAG *bag = PKCS12_SAFEBAG_create_cert(ca);
    check(bag && sk_PKCS12_SAFEBAG_push(cert_bags.get(), bag), "CA bag");
  }
  std::vector<EVP_PKEY *> keys = wanted.more_keys;
  if (wanted.key) keys.insert(keys.begin(), wanted.key);
  for (EVP_PKEY *key : keys) {
    // Told by pointer, not by position: without wanted.key no key counts as the first. The first
    // key is encrypted with the container's password and may carry the certificate's ID; the
    // others are encrypted with more_keys_password and carry a name but no ID.
    const bool first = key == wanted.key;
    Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    PKCS12_SAFEBAG *bag = nullptr;
    if (wanted.plain_keys) {
      // The bag takes over the key info here, hence release(). PKCS8_set0_pbe below only reads it,
      // so there |info| still frees it.
      bag = info ? PKCS12_SAFEBAG_create0_p8inf(info.release()) : nullptr;
    } else {
      // Made anew for each key, because the encrypted key takes it over. This also gives each key
      // a random salt of its own unless empty salts are wanted.
      X509_ALGOR *alg = encryption(wanted.algorithms.key_pbe, wanted.algorithms);
      X509_SIG *sealed =
          alg == nullptr ? nullptr
          : first        ? PKCS8_set0_pbe(password_of(wanted), length_of(wanted), info.get(), alg)
                         : PKCS8_set0_pbe(wanted.more_keys_password.c_str(), -1, info.get(), alg);
      // Ownership of |alg| passes on success only. When there was no algorithm to begin with,
      // freeing null does nothing.
      if (sealed == nullptr) X509_ALGOR_free(alg);
      bag = sealed ? PKCS12_SAFEBAG_create0_pkcs8(sealed) : nullptr;
    }
    check(bag && sk_PKCS12_SAFEBAG_push(key_bags.get(), bag) &&
              PKCS12_add_friendlyname_utf8(bag, "device key", -1) &&
              (!first || key_id_length == 0 ||
               PKCS12_add_localkeyid(bag, key_id, static_cast<int>(key_id_length))),
          "key bag");
  }
  if (wanted.nest_keys) {
    // The nested bag is made from an encoding of key_bags, so the original stack can be dropped
    // right after. It must be made before the reset, which frees those bags.
    PKCS12_SAFEBAG *nest = safe_contents_bag(key_bags.get());
    key_bags.reset(sk_PKCS12_SAFEBAG_new_null());
    check(key_bags && sk_PKCS12_SAFEBAG_push(key_bags.get(), nest), "nested keys");
  }

  Owned<STACK_OF(PKCS7)> safes(sk_PKCS7_new_null());
  // An empty stack adds no safe, so a container may have one safe or none. Certificates come
  // before keys.
  if (sk_PKCS12_SAFEBAG_num(cert_bags.get()) > 0)
    check(sk_PKCS7_push(safes.get(), seal(cert_bags.get(), wanted)), "certificate safe");
  // The key safe itself is never encrypted; its keys are protected one by one in their bags, or
  // not at all with plain_keys.
  if (sk_PKCS12_SAFEBAG_num(key_bags.get()) > 0)
    check(sk_PKCS7_push(safes.get(), PKCS12_pack_p7data(key_bags.get())), "key safe");
  Owned<PKCS12> p12(PKCS12_add_safes(safes.get(), 0));
  check(p12 != nullptr, "container");
  // The MAC covers the safes and so has to follow them. PBMAC1 takes precedence over a classic
  // MAC, and with neither set the container has none. PBMAC1 is given wanted.password even when
  // null_password is set.
  if (wanted.algorithms.pbmac1)
    set_pbmac1(p12.get(), safes.get(), wanted.password, *wanted.algorithms.pbmac1);
  else if (wanted.algorithms.mac)
    check(PKCS12_set_mac(p12.get(), password_of(wanted), length_of(wanted), nullptr, 8,
                         wanted.algorithms.mac_iterations, wanted.algorithms.mac()),
          "MAC");
  return encode(p12.get());
}

// The safes are carried over without being decrypted, so |password| concerns the new MAC alone and
// may differ from the one that opens the contents. With neither kind of MAC in |p| the result has
// none.
bytes with_mac(const bytes &container, const std::string &password, const protection &p) {
  Owned<PKCS12> p12 = decode(container);
  check(p12 != nullptr, "container to give a MAC");
  Owned<STACK_OF(PKCS7)> safes(PKCS12_unpack_authsafes(p12.get()));
  check(safes != nullptr, "authSafe");
  // A new PFX of the same safes: PKCS12_set_mac keeps nothing of the old MAC.
  Owned<PKCS12> made(PKCS12_add_safes(safes.get(), 0));
  check(made != nullptr, "container");
  if (p.pbmac1)
    set_pbmac1(made.get(), safes.get(), password, *p.pbmac1);
  else if (p.mac)
    check(PKCS12_set_mac(made.get(), password.c_str(), -1, nullptr, 8, p.mac_iterations, p.mac()),
          "MAC");
  return encode(made.get());
}

// Returns null for input that does not decode, so callers have to test the result. The advanced
// pointer is not looked at, so bytes after the structure go unnoticed.
Owned<PKCS12> decode(const bytes &container) {
  const unsigned char *p = container.data();
  return Owned<PKCS12>(d2i_PKCS12(nullptr, &p, static_cast<long>(container.size())));
}

bytes encode(PKCS12 *p12) {
  unsigned char *out = nullptr;
  const int length = i2d_PKCS12(p12, &out);
  check(length > 0, "encoding");
  bytes encoded(out, out + length);
  OPENSSL_free(out);
  return encoded;
}

// Changes the stated cost without encrypting anything again: with a different count, the password
// no longer yields the key the data was encrypted with. The parameters must be decodable ones of a
// PKCS#12 PBE or of PBES2.
void set_count(X509_ALGOR *alg, long count) {
  if (OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
    auto pbe2 = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter);
    if (OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_scrypt) {
      auto kdf = unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter);
      // scrypt has no iteration count, so the number goes into its parallelization parameter, with
      // N and r left alone.
      ASN1_INTEGER_set(kdf->parallelizationParameter, count);
      ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf.get(), &pbe2->keyfunc->parameter);
      ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2.get(), &alg->parameter);
      return;
    }
    // As in empty_salt, the derivation is packed into the PBES2 structure before that is packed
    // into |alg|.
    auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter);
    ASN1_INTEGER_set(kdf->iter, count);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf.get(), &pbe2->keyfunc->parameter);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2.get(), &alg->parameter);
  } else {
    auto pbe = unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter);
    ASN1_INTEGER_set(pbe->iter, count);
    ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe.get(), &alg->parameter);
  }
}

// Needs a container whose MAC is PBMAC1. The digest stays as it was, so with another count it no
// longer matches the password.
void set_pbmac1_count(PKCS12 *p12, long count) {
  const X509_ALGOR *mac_alg = nullptr;
  PKCS12_get0_mac(nullptr, &mac_alg, nullptr, nullptr, p12);
  auto *alg = const_cast<X509_ALGOR *>(mac_alg);
  auto schemes = unpack<X509_ALGORS>(ASN1_ITEM_rptr(X509_ALGORS), alg->parameter);
  // Borrowed from |schemes|, so the new parameter set on it is part of what the last line packs
  // back into the container.
  X509_ALGOR *derivation = sk_X509_ALGOR_value(schemes.get(), 0);
  auto kdf = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), derivation->parameter);
  ASN1_INTEGER_set(kdf->iter, count);
  ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf.get(), &derivation->parameter);
  ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(X509_ALGORS), schemes.get(), &alg->parameter);
}

bytes with_pbmac1_count(const bytes &container, long count) {
  Owned<PKCS12> p12 = decode(container);
  set_pbmac1_count(p12.get(), count);
  return encode(p12.get());
}


namespace {
// The data belongs to the BIO and has no terminating NUL, so it is copied by length before the BIO
// is freed.
std::string drain(BIO *bio) {
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}
}  // namespace

std::string pem(X509 *certificate) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), certificate), "certificate PEM");
  return drain(bio.get());
}

namespace {
// An RSA-PSS key's PKCS#1 form: OpenSSL's PKCS#1 encoder for RSA-PSS keys,
// read back as an RSA key.
Owned<EVP_PKEY> rsa_of(EVP_PKEY *pss) {
  // The PKCS#1 structure has no place for an algorithm or its PSS restrictions, so they are lost
  // on the way through it. That is what makes the key read back a plain RSA key with the same
  // numbers.
  Owned<BIO> der(BIO_new(BIO_s_mem()));
  Owned<OSSL_ENCODER_CTX> encoder(
      OSSL_ENCODER_CTX_new_for_pkey(pss, EVP_PKEY_KEYPAIR, "DER", "pkcs1", nullptr));
  check(der && encoder && OSSL_ENCODER_to_bio(encoder.get(), der.get()), "RSA-PSS key DER");
  EVP_PKEY *rsa = nullptr;
  Owned<OSSL_DECODER_CTX> decoder(OSSL_DECODER_CTX_new_for_pkey(
      &rsa, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  check(decoder && OSSL_DECODER_from_bio(decoder.get(), der.get()) && rsa != nullptr,
        "PKCS#1 key");
  return Owned<EVP_PKEY>(rsa);
}
}  // namespace

// Through OpenSSL's encoders, not the tool's way, so that the two check
// each other.
std::string pem_rsa_key(EVP_PKEY *key) {
  // Recurses once at most, since rsa_of returns a key of plain RSA type.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA_PSS) return pem_rsa_key(rsa_of(key).get());
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // Both forms go into the same BIO, so the string is the PEM text directly followed by the DER
  // bytes. It can therefore contain NULs and must be handled by its length.
  for (const char *type : {"PEM", "DER"}) {
    Owned<OSSL_ENCODER_CTX> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, type, "type-specific", nullptr));
    check(encoder && OSSL_ENCODER_to_bio(encoder.get(), bio.get()), "key PEM");
  }
  return drain(bio.get());
}

// A file that cannot be opened and one that holds no readable key end in the same exception.
Owned<EVP_PKEY> read_key(const std::filesystem::path &path) {
  Owned<BIO> bio(BIO_new_file(path.c_str(), "r"));
  Owned<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                          : nullptr);
  check(key != nullptr, "key file");
  return key;
}

// A file that cannot be opened gives empty bytes rather than an exception, so a caller that must
// tell it from an empty file has to check for itself.
bytes read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path &path, const bytes &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(content.data()),
            static_cast<std::streamsize>(content.size()));
  check(out.good(), "write");
}

// mkdtemp replaces the six X's in place, so |pattern| holds the real name afterwards. The
// directory is open to its owner only, which is why shared_copy exists for runs as another user.
scratch::scratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-XXXXXX").string();
  check(mkdtemp(pattern.data()) != nullptr, "scratch directory");
  path = pattern;
}

// Errors go into |ignored|, because an exception leaving a destructor would end the test process.
scratch::~scratch() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

namespace {

// Doubles as a marker: start looks for this exact word in its prefix to decide which copy of the
// tool to run.
const char *const other_user = "--reuid=65534";

// The tool copied where any user may run it, once per process, and
// removed at exit.
struct shared_copy {
  std::filesystem::path dir, binary;
  shared_copy() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bin-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "binary directory");
    dir = pattern;
    binary = dir / "quorvel";
    std::filesystem::copy_file(QUORVEL_BINARY, binary);
    // mkdtemp makes the directory with mode 0700, in which another user could not reach the binary
    // whatever the binary's own mode.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::filesystem::permissions(binary, std::filesystem::perms(0755));
  }
  ~shared_copy() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

std::string shared_binary() {
  // Constructed on first use, so the copy is made only in processes that run the tool as the other
  // user.
  static const shared_copy copy;
  return copy.binary.string();
}

}  // namespace

// Gives a prefix for start. It is empty when the tests do not run as root, since there are no root
// rights to drop then.
std::vector<std::string> unprivileged() {
  if (geteuid() != 0) return {};
  return {"setpriv", other_user, "--regid=65534", "--clear-groups"};
}

// The command line is built from the outside in: prefix, wrapper, emulator, binary, arguments.
// With the prefix {"env", "A=1"} and the wrapper "valgrind -q" it reads env A=1 valgrind -q, then
// the tool. The wrapper is split at whitespace; the emulator is split at '|', so its words may
// contain spaces.
process start(const std::vector<std::string> &args, const std::vector<std::string> &prefix,
              stdout_to to) {
  std::vector<std::string> words = prefix;
  std::istringstream wrapper(std::getenv("QUORVEL_WRAPPER") ? std::getenv("QUORVEL_WRAPPER") : "");
  for (std::string word; wrapper >> word;) words.push_back(word);
  std::istringstream emulator(QUORVEL_EMULATOR);
  for (std::string word; std::getline(emulator, word, '|');)
    if (!word.empty()) words.push_back(word);
  const bool shared = std::find(prefix.begin(), prefix.end(), other_user) != prefix.end();
  words.push_back(shared ? shared_binary() : QUORVEL_BINARY);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers lead into the strings of |words|, which must not change from here until the
  // spawn.
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out[2], err[2], out_unread = -1;
  // Close-on-exec keeps the original pipe ends out of this child and of others started meanwhile.
  // A write end left open in another process would keep collect from ever seeing the end of the
  // output. The copies that dup2 makes in the child lack the flag, so they survive the exec.
  check(pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Writes to /dev/full fail with ENOSPC, which stands for a full disk.
  if (to == stdout_to::full_device) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else if (to == stdout_to::closed_pipe) {
    // No reader from the start: every write fails with EPIPE.
    int unread[2];
    check(pipe2(unread, O_CLOEXEC) == 0, "pipe");
    close(unread[0]);
    posix_spawn_file_actions_adddup2(&actions, unread[1], 1);
    out_unread = unread[1];
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  process p;
  // Looks the program up in PATH, which the prefix commands rely on. It returns an error number
  // instead of setting errno, so zero means success.
  const int spawned = posix_spawnp(&p.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go once the child has its own, or reading would never reach the
  // end. When stdout went elsewhere, nobody else holds out[1], so p.out is at its end immediately.
  if (out_unread >= 0) close(out_unread);
  close(out[1]);
  close(err[1]);
  p.out = out[0];
  p.err = err[0];
  // Closed by hand before check throws, as the caller never gets |p| in that case.
  if (spawned != 0) {
    close(p.out);
    close(p.err);
  }
  check(spawned == 0, "spawn");
  return p;
}

namespace {

// finish, also giving the processor time of the process when |usage| is set.
result collect(const process &p, struct rusage *usage) {
  // Reads both pipes side by side. Reading one to its end first could hang: the child would block
  // on the other once that pipe is full, and never finish the first.
  result r;
  std::array<pollfd, 2> fds{{{p.out, POLLIN, 0}, {p.err, POLLIN, 0}}};
  std::string *sinks[2] = {&r.out, &r.err};
  for (int open = 2; open > 0;) {
    if (poll(fds.data(), fds.size(), -1) < 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      // poll skips negative descriptors, which is how a finished pipe drops out. Testing revents
      // for anything nonzero also catches a hang-up without data, where read returns 0 and the
      // pipe is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  struct rusage ignored {};
  // Reaps the child, so |p| must not be collected again. wait4 reports the usage of this child,
  // where getrusage would add up the children reaped so far.
  wait4(p.pid, &status, 0, usage != nullptr ? usage : &ignored);
  // A death by signal is reported as shells do it: SIGKILL, 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Adds user and system time. A timeval of 1 second and 500000 microseconds counts as 1.5 seconds.
std::chrono::nanoseconds processor_time(const struct rusage &usage) {
  const auto of = [](const timeval &t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

}  // namespace

result finish(const process &p) { return collect(p, nullptr); }

timed_result run_timed(const std::vector<std::string> &args,
                       const std::vector<std::string> &prefix) {
  struct rusage usage {};
  timed_result timed;
  // The time covers whatever runs under the started pid, including a prefix such as prlimit that
  // replaces itself with the tool.
  timed.r = collect(start(args, prefix), &usage);
  timed.cpu = processor_time(usage);
  return timed;
}

// The limit is in whole seconds, so it is rounded up and is at least 1: 1.2 seconds gives 2, and 0
// gives 1. The "--" keeps prlimit from reading the words that follow as its own options.
std::vector<std::string> cpu_limited(std::chrono::nanoseconds most) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(most).count();
  return {"prlimit", "--cpu=" + std::to_string(std::max<long long>(seconds, 1)), "--"};
}

traced_run run_traced(const std::vector<std::string> &args, std::vector<std::string> options) {
  // The trace lives in this directory, which is removed on return, so the lines are copied out
  // before then.
  const scratch dir;
  const std::filesystem::path trace = dir / "trace";
  options.insert(options.begin(), {"-o", trace.string()});
  // The run is over before the trace is opened, so the file is complete. Lines on exits (+++) and
  // signals (---) are dropped by their first characters; with -f among the options a pid would
  // stand there instead, and they would stay in.
  traced_run traced{run(args, under_strace(options)), {}};
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("+++") && !line.starts_with("---")) traced.calls.push_back(line);
  return traced;
}

result run(const std::vector<std::string> &args, const std::vector<std::string> &prefix,
           stdout_to out) {
  return finish(start(args, prefix, out));
}

bool wrapped() {
  return std::string(QUORVEL_EMULATOR).size() > 0 || std::getenv("QUORVEL_WRAPPER") != nullptr;
}

// Returns null when strace can be used, otherwise the reason why not.
const char *strace_unusable() {
  if (wrapped()) return "strace would trace the emulator or valgrind, not the tool";
  if (shell("strace -V >/dev/null 2>&1") != 0) return "strace is not installed";
  return nullptr;
}

// LeakSanitizer relies on ptrace and fails in a process that is already being traced, so leak
// detection is off here. The arguments become strace's options, and start adds the tool after
// them.
std::vector<std::string> under_strace(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"env", "ASAN_OPTIONS=detect_leaks=0", "strace"});
  return arguments;
}

namespace {

// Waits until the inotify descriptor |watch| has events, and reads them;
// false once |p| has ended, checked whenever nothing came for a while.
bool wait_for_events(int watch, const process &p) {
  for (;;) {
    pollfd ready{watch, POLLIN, 0};
    const int n = poll(&ready, 1, 50);
    if (n > 0) {
      char events[4096];
      // Empties the queue, so one return may stand for several events. The loop ends when read
      // fails for want of data, which needs a non-blocking descriptor.
      while (read(watch, events, sizeof events) > 0) {
      }
      return true;
    }
    if (n < 0 && errno != EINTR) return false;
    siginfo_t info{};
    // WNOWAIT leaves the ended child unreaped, so that finish can still get its status. With
    // WNOHANG, si_pid stays 0 while the child is running.
    if (waitid(P_PID, p.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid)
      return false;
  }
}

}  // namespace

// Opens are reported from this point on, so the object has to exist before the process that is to
// be watched starts.
open_watch::open_watch(const std::filesystem::path &path)
    : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  check(fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0, "watch");
}

open_watch::~open_watch() { close(fd_); }

bool open_watch::wait(const process &p) const { return wait_for_events(fd_, p); }

// Appends to a command that must still be in strace's options, such as one from under_strace. For
// "rename" and 2 the added rule is inject=rename:signal=STOP:when=2, which stops the tool at its
// second rename.
std::vector<std::string> stop_after_call(std::vector<std::string> traced,
                                         const std::string &syscall, int when,
                                         const std::filesystem::path &trace) {
  // A signal injected at a call's entry is delivered on its return: the
  // call is done, and the tool stops before its next step. -f prefixes
  // each line with the tool's pid.
  traced.insert(traced.end(), {"-f", "-o", trace.string(), "-e",
                               "inject=" + syscall + ":signal=STOP:when=" + std::to_string(when)});
  return traced;
}

// Returns the pid of the stopped process, which under strace is not p.pid, or -1 if |p| ended
// without a stop. The directory is watched because the trace may not exist yet. The watch is set
// before the first read, so a line written between a read and the wait leaves an event behind and
// is not missed.
pid_t wait_until_stopped(const process &p, const std::filesystem::path &trace) {
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  check(watch >= 0 && inotify_add_watch(watch, trace.parent_path().c_str(),
                                        IN_MODIFY | IN_CREATE) >= 0,
        "watch");
  pid_t stopped = -1;
  for (bool going = true; going;) {
    std::ifstream in(trace);
    // With -f a line reads "1234 --- stopped by SIGSTOP ---", and stoi takes the leading number
    // and stops at the space. The file is read from its start each round, so a line that was half
    // written last time is seen whole later.
    for (std::string line; std::getline(in, line);)
      if (line.ends_with("--- stopped by SIGSTOP ---")) stopped = std::stoi(line);
    if (stopped > 0) break;
    going = wait_for_events(watch, p);
  }
  close(watch);
  return stopped;
}

// A command that did not exit normally gives 128, without the signal number that collect would
// add.
int shell(const std::string &command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Written without encryption, as no cipher is given, so read_key can read it back without a
// password.
void write_pem(const std::filesystem::path &path, EVP_PKEY *key) {
  Owned<BIO> bio(BIO_new_file(path.c_str(), "w"));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
        "key file");
}

void write_pem(const std::filesystem::path &path, X509 *certificate) {
  Owned<BIO> bio(BIO_new_file(path.c_str(), "w"));
  check(bio && PEM_write_bio_X509(bio.get(), certificate), "certificate file");
}

std::string lines(const std::vector<std::string> &each) {
  std::string all;
  for (const std::string &line : each) all += line + "\n";
  return all;
}

// Also loads the providers if nothing has done so yet.
bool providers_ready() { return providers_loaded(); }

}  // namespace fixtures
