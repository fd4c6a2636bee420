// SPDX-License-Identifier: Apache-2.0
// Owning handles for the OpenSSL objects the tool makes.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

// Each OpenSSL type has its own free function, and overload resolution on the pointer's type picks
// the right one at compile time. Owned uses this stateless functor as its deleter, so a handle
// frees its object on scope exit, on reset and when it is assigned over.
struct OpenSslFree {
  void operator()(PKCS12 *p) const noexcept { PKCS12_free(p); }
  // Drops one reference: a pointer borrowed from a get0 call needs X509_up_ref before a handle may
  // own it.
  void operator()(X509 *p) const noexcept { X509_free(p); }
  void operator()(X509_NAME *p) const noexcept { X509_NAME_free(p); }
  void operator()(ASN1_STRING *p) const noexcept { ASN1_STRING_free(p); }
  void operator()(ASN1_TYPE *p) const noexcept { ASN1_TYPE_free(p); }
  // Frees this one BIO, not a chain linked behind it.
  void operator()(BIO *p) const noexcept { BIO_free(p); }
  void operator()(OSSL_DECODER_CTX *p) const noexcept { OSSL_DECODER_CTX_free(p); }
  void operator()(OSSL_ENCODER_CTX *p) const noexcept { OSSL_ENCODER_CTX_free(p); }
  void operator()(EVP_PKEY *p) const noexcept { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX *p) const noexcept { EVP_PKEY_CTX_free(p); }
  // Frees the elements along with the stack, so a certificate that must outlive it needs its own
  // reference.
  void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
  void operator()(STACK_OF(PKCS7) * p) const noexcept { sk_PKCS7_pop_free(p, PKCS7_free); }
  void operator()(STACK_OF(PKCS12_SAFEBAG) * p) const noexcept {
    sk_PKCS12_SAFEBAG_pop_free(p, PKCS12_SAFEBAG_free);
  }
  void operator()(PKCS7 *p) const noexcept { PKCS7_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO *p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(PBEPARAM *p) const noexcept { PBEPARAM_free(p); }
  void operator()(PBE2PARAM *p) const noexcept { PBE2PARAM_free(p); }
  void operator()(PBKDF2PARAM *p) const noexcept { PBKDF2PARAM_free(p); }
  void operator()(SCRYPT_PARAMS *p) const noexcept { SCRYPT_PARAMS_free(p); }
  void operator()(X509_ALGORS *p) const noexcept { sk_X509_ALGOR_pop_free(p, X509_ALGOR_free); }
  void operator()(EVP_CIPHER *p) const noexcept { EVP_CIPHER_free(p); }
  void operator()(EVP_CIPHER_CTX *p) const noexcept { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MD *p) const noexcept { EVP_MD_free(p); }
  void operator()(EVP_MD_CTX *p) const noexcept { EVP_MD_CTX_free(p); }
  // Wiped: a number may be a private key's.
  void operator()(BIGNUM *p) const noexcept { BN_clear_free(p); }
  // For buffers OpenSSL allocated, such as i2d output; memory from new must not be held here.
  void operator()(unsigned char *p) const noexcept { OPENSSL_free(p); }
  void operator()(char *p) const noexcept { OPENSSL_free(p); }
};

// Move-only: call release() when a set0 function takes the object over, or it is freed twice.
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;
