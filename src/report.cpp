// SPDX-License-Identifier: Apache-2.0
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "quorvel.hpp"

namespace {

constexpr unsigned long name_flags =
    ASN1_STRFLGS_RFC2253 | ASN1_STRFLGS_ESC_QUOTE | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN;

void print_name(const X509_NAME *name) {
  X509_NAME_print_ex_fp(stdout, name, 0, name_flags);
  std::printf("\n");
}

// OpenSSL 3's one-line form puts a backslash before a '/' or '+' inside a
// value and writes '+' between the parts of a multi-valued RDN; earlier
// versions wrote neither. The common name is cut so that it comes out as
// it did: it ends at the next piece and at a '/' within it, and an escaped
// '+' stays as the '+' of the value.
void cut_common_name(char *name) {
  char *out = name;
  for (const char *in = name; *in != '\0' && *in != '/' && *in != '+'; ++in) {
    if (in[0] == '\\' && in[1] == '/') break;
    if (in[0] == '\\' && in[1] == '+') ++in;
    *out++ = *in;
  }
  *out = '\0';
}

// One entry's piece of the one-line form, "/CN=value" with the escapes
// above; empty when it cannot be made.
std::string piece_of(const X509_NAME_ENTRY *entry) {
  Owned<X509_NAME> one(X509_NAME_new());
  if (!one || !X509_NAME_add_entry(one.get(), entry, -1, 0)) return {};
  const Owned<char> text(X509_NAME_oneline(one.get(), nullptr, 0));
  return text ? text.get() : "";
}

}  // namespace

bool select_certificate(credential_set &set) {
  if (set.certificate) {
    set.from_ca_list = 0;
    return true;
  }
  if (!set.ca_list || sk_X509_num(set.ca_list.get()) < 1) {
    log_failure("report", "the container holds no certificate");
    std::printf("Another error\n");
    return false;
  }
  // The entry stays in the list too: it is exported under both names.
  X509 *first = sk_X509_value(set.ca_list.get(), 0);
  X509_up_ref(first);
  set.certificate.reset(first);
  set.from_ca_list = 1;
  return true;
}

bool extract_common_name(const credential_set &set) {
  if (X509_NAME_oneline(X509_get_subject_name(set.certificate.get()), inbuf, sizeof inbuf) ==
      nullptr)
    inbuf[0] = '\0';
  inbuf[sizeof inbuf - 1] = '\0';

  // The first CN entry, found in the name itself: the one-line form cannot
  // tell a backslash that ends a value from one that escapes a '/'. As in
  // that form, only entries within its first 255 characters count.
  const X509_NAME *subject = X509_get_subject_name(set.certificate.get());
  std::string piece;
  size_t length = 0;
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, i);
    const std::string each = piece_of(entry);
    length += each.size();
    if (each.empty() || length > sizeof inbuf - 1) break;
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) == NID_commonName) {
      piece = each;
      break;
    }
  }
  if (piece.size() < 4) {
    log_failure("report", "the certificate's subject %s has no common name (CN)", inbuf);
    std::printf("Cannot find CN\n");
    return false;
  }
  char *name = piece.data() + 4;  // after "/CN="
  cut_common_name(name);
  if (*name == '\0') {
    log_failure("report", "the common name (CN) of the certificate's subject %s is empty", inbuf);
    std::printf("Cannot find thing after CN\n");
    return false;
  }
  std::memcpy(common, name, std::strlen(name) + 1);
  return true;
}

void print_report(const credential_set &set) {
  std::printf("1\n");
  std::printf("%d\n", set.from_ca_list);
  print_name(X509_get_issuer_name(set.certificate.get()));
  print_name(X509_get_subject_name(set.certificate.get()));
  std::printf("%s\n", common);
  std::printf("%lu\n", static_cast<unsigned long>(start_time));
  std::printf("%lu\n", static_cast<unsigned long>(end_time));
}
