/*
 * Makes, loads and serializes RSA keys through OpenSSL, and reads and writes whole files with a
 * size limit or an atomic replace. Failures come back as null or false with a sentence in
 * `*error`; key_modulus gives only the false. Keys returned here are owned by their pkey_ptr,
 * while the functions taking a raw EVP_PKEY only borrow it.
 */
#include "keys.h"

#include "platform.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>


#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

void pkey_free::operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }

namespace {

// OpenSSL's own reason for the last failure, for error messages.
std::string openssl_reason()
{
    // This takes the oldest queued error and drops the rest, so leftovers cannot turn up in the
    // message of a later, unrelated failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The bytes a memory BIO holds, lent while it lives unchanged; nothing when it has none to
// lend.
std::optional<std::string_view> bio_bytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size < 0 || !data)
        return std::nullopt;
    return std::string_view(data, size_t(size));
}

} // namespace

pkey_ptr generate_rsa_key(std::string *error)
{
    // EVP_RSA_gen uses the public exponent 65537.
    pkey_ptr key(EVP_RSA_gen(2048));
    if (!key)
        *error = "key generation failed: " + openssl_reason();
    return key;
}

bool private_key_pem(EVP_PKEY *key, SecretBytes *pem, std::string *error)
{
    // A memory BIO wipes its buffer when freed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    std::optional<std::string_view> text;
    if (bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        text = bio_bytes(bio.get());
    // The upper limit keeps the cast to int below from overflowing. `text` points into the BIO's
    // buffer, so it must be used before `bio` goes out of scope.
    if (!text || text->empty() || text->size() > size_t(INT_MAX)) {
        *error = "cannot write the private key: " + openssl_reason();
        return false;
    }
    *pem = SecretBytes(text->data(), int(text->size()));
    return true;
}

bool public_key_pem(EVP_PKEY *key, std::string *pem, std::string *error)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    std::optional<std::string_view> text;
    if (bio && PEM_write_bio_PUBKEY(bio.get(), key))
        text = bio_bytes(bio.get());
    if (!text) {
        *error = "cannot write the public key: " + openssl_reason();
        return false;
    }
    pem->assign(*text);
    return true;
}

pkey_ptr read_container_private_key(const std::string &path, std::string *error)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *error = path + ": " + strerror(errno);
        return nullptr;
    }
    // With no passphrase callback given, OpenSSL's default one asks on the terminal when the PEM
    // is encrypted.
    pkey_ptr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    if (!key) {
        *error = path + ": not a PEM private key (" + openssl_reason() + ")";
        return nullptr;
    }
    if (!EVP_PKEY_is_a(key.get(), "RSA") || EVP_PKEY_get_bits(key.get()) != 2048) {
        *error = path + ": containers need an RSA-2048 private key";
        return nullptr;
    }
    BIGNUM *e = nullptr;
    // OpenSSL allocates `e` here, so it is freed on both outcomes; BN_free accepts null. 65537 is
    // 0x010001 and just takes 3 bytes, while 16777217 (0x01000001) takes 4 and is refused.
    const bool small_exponent =
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) && BN_num_bytes(e) <= 3;
    BN_free(e);
    if (!small_exponent) {
        // flashpost keeps the public exponent in 3 bytes.
        *error = path + ": the public exponent must fit in 3 bytes (use 65537)";
        return nullptr;
    }
    return key;
}

bool key_modulus(EVP_PKEY *key, unsigned char modulus[256])
{
    BIGNUM *n = nullptr;
    // The modulus is written big-endian and padded with leading zeros to 256 bytes. A longer one
    // makes the call return -1, but a 1024-bit one passes with 128 zero bytes in front, so the key
    // size has to be checked beforehand.
    const bool ok =
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) && BN_bn2binpad(n, modulus, 256) == 256;
    BN_free(n);
    return ok;
}

bool write_file(const std::string &path, const void *data, size_t size, unsigned mode, bool overwrite,
                std::string *error)
{
    // The result is an errno value, 0 for success; EEXIST gets its own shorter wording.
    const int failed = write_file_atomic(path.c_str(), data, size, mode, overwrite);
    if (failed != 0)
        *error = path + ": " + (failed == EEXIST ? "already exists" : strerror(failed));
    return failed == 0;
}

bool read_file(const std::string &path, size_t max_size, std::vector<unsigned char> *data, std::string *error)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    int64_t size = 0;
    if (open_file_kind(f, &size) != OpenFileKind::regular) {
        fclose(f);
        *error = path + ": not a regular file";
        return false;
    }
    // The limit is checked before the buffer is allocated, so an oversized file costs no memory. A
    // file of exactly `max_size` bytes is accepted.
    if (uint64_t(size) > max_size) {
        fclose(f);
        *error = path + ": too large (" + std::to_string(size) + " bytes, at most " +
                 std::to_string(max_size) + ")";
        return false;
    }
    data->resize(size_t(size));
    // An empty file skips fread, as the vector's pointer may then be null, and counts as success.
    // A file that shrank since its size was taken gives a short read and fails.
    const size_t got = data->empty() ? 0 : fread(data->data(), 1, data->size(), f);
    const bool failed = ferror(f) != 0 || got != data->size();
    fclose(f);
    if (failed) {
        *error = path + ": read error";
        return false;
    }
    return true;
}
