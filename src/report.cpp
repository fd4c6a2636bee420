#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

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
// versions wrote neither. The common name is found and cut so that it
// comes out as it did: a separator that is escaped belongs to a value.
char *find_common_name(char *oneline) {
  for (char *p = oneline; (p = std::strstr(p, "CN=")) != nullptr; ++p) {
    const bool separated = p > oneline && (p[-1] == '/' || p[-1] == '+');
    if (separated && !(p - 1 > oneline && p[-2] == '\\')) return p + 3;
  }
  return nullptr;
}

// Ends the common name where the next piece starts, and at a '/' within
// it; an escaped '+' stays as the '+' of the value.
void cut_common_name(char *name) {
  char *out = name;
  for (const char *in = name; *in != '\0' && *in != '/' && *in != '+'; ++in) {
    if (in[0] == '\\' && in[1] == '/') break;
    if (in[0] == '\\' && in[1] == '+') ++in;
    *out++ = *in;
  }
  *out = '\0';
}

}  // namespace

bool select_certificate(credential_set &set) {
  if (set.certificate) {
    set.from_ca_list = 0;
    return true;
  }
  if (!set.ca_list || sk_X509_num(set.ca_list.get()) < 1) {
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

  char *name = find_common_name(inbuf);
  if (name == nullptr) {
    std::printf("Cannot find CN\n");
    return false;
  }
  cut_common_name(name);
  if (*name == '\0') {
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
