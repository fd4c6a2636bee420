#include <cstdio>
#include <cstring>

#include <openssl/x509.h>

#include "quorvel.hpp"

namespace {

constexpr unsigned long name_flags =
    ASN1_STRFLGS_RFC2253 | ASN1_STRFLGS_ESC_QUOTE | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN;

void print_name(const X509_NAME *name) {
  X509_NAME_print_ex_fp(stdout, name, 0, name_flags);
  std::printf("\n");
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

  char *name = std::strstr(inbuf, "/CN=");
  if (name == nullptr) {
    std::printf("Cannot find CN\n");
    return false;
  }
  name += 4;
  if (char *slash = std::strchr(name, '/')) *slash = '\0';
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
