// RSA key files for containers: making a key pair, reading a maker's private key, and
// writing files without ever leaving a half-written one behind. OpenSSL 3 libcrypto.
#pragma once

#include "secret.h"

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

struct pkey_free {
    void operator()(EVP_PKEY *key) const;
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// A fresh RSA-2048 key pair with public exponent 65537.
pkey_ptr generate_rsa_key(std::string *error);

// The key as PEM text: PKCS#8 "PRIVATE KEY" (unencrypted) or "PUBLIC KEY". The private
// one is a secret, held as one.
bool private_key_pem(EVP_PKEY *key, SecretBytes *pem, std::string *error);
bool public_key_pem(EVP_PKEY *key, std::string *pem, std::string *error);

// Reads a PEM private key (OpenSSL asks for the passphrase of an encrypted one on the
// terminal) and checks that it can sign containers: RSA, 2048 bits, exponent <= 3 bytes.
pkey_ptr read_container_private_key(const std::string &path, std::string *error);

// The key's modulus as 256 big-endian bytes.
bool key_modulus(EVP_PKEY *key, unsigned char modulus[256]);

// Writes `data` to `path` through a temporary file in the same folder, so readers see the
// old file or the whole new one. The file gets exactly `mode` (e.g. 0600 for a private
// key). Without `overwrite` an existing file is left alone and the call fails.
bool write_file(const std::string &path, const void *data, size_t size, unsigned mode, bool overwrite,
                std::string *error);

// Reads a whole file (at most max_size bytes).
bool read_file(const std::string &path, size_t max_size, std::vector<unsigned char> *data,
               std::string *error);
