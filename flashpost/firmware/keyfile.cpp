/*
 * Probes the key file with a plain open, then lets Mbed TLS parse it and runs one chain of checks,
 * where the first failure sets the error text and skips the rest. Success and failure after the
 * probe share one cleanup path.
 */
#include "keyfile.h"

#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string mbedtls_text(int code)
{
    // The returned string copies this buffer, so the text outlives the call.
    char text[160];
    mbedtls_strerror(code, text, sizeof text);
    return text;
}

} // namespace

bool public_key_file_bytes(const char *path, unsigned char modulus[256], unsigned char exponent[3],
                           std::string *error)
{
    // mbedtls only says "file I/O error"; the system's reason is what a user can act on.
    if (FILE *f = fopen(path, "rb")) {
        fclose(f);
    } else {
        *error = std::string(path) + ": " + strerror(errno);
        return false;
    }

    mbedtls_pk_context pk;
    // All three objects are initialised before parsing, so the frees at the end are valid
    // whichever check fails.
    mbedtls_pk_init(&pk);
    mbedtls_mpi n, e;
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);
    bool ok = false;

    const int ret = mbedtls_pk_parse_public_keyfile(&pk, path);
    // Order matters: the type check must pass before the context is used as RSA, and both size
    // checks before the fixed-width writes. Those pad with leading zeros, so exponent 3 becomes 00
    // 00 03.
    if (ret != 0) {
        *error = std::string(path) + ": not an RSA public key in PEM or DER form (" + mbedtls_text(ret) + ")";
    } else if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA) {
        *error = std::string(path) + ": the key is not an RSA key";
    } else if (mbedtls_rsa_export(mbedtls_pk_rsa(pk), &n, nullptr, nullptr, nullptr, &e) != 0) {
        *error = std::string(path) + ": the RSA key cannot be read";
    } else if (mbedtls_mpi_bitlen(&n) != 2048) {
        *error = std::string(path) + ": the modulus has " + std::to_string(mbedtls_mpi_bitlen(&n)) +
                 " bits; containers need an RSA-2048 key";
    } else if (mbedtls_mpi_size(&e) > 3) {
        *error = std::string(path) + ": the public exponent does not fit in 3 bytes";
    } else if (mbedtls_mpi_write_binary(&n, modulus, 256) != 0 ||
               mbedtls_mpi_write_binary(&e, exponent, 3) != 0) {
        *error = std::string(path) + ": the key cannot be written out";
    } else {
        ok = true;
    }

    mbedtls_mpi_free(&n);
    mbedtls_mpi_free(&e);
    mbedtls_pk_free(&pk);
    return ok;
}
