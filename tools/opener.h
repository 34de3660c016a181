// The key records a command opens containers with, set up the way flashpost sets up its
// own: an RSA record from a public key (the built-in one by default) and a payload-key
// record that each load replaces.
#pragma once

#include "firmware.h"

class container_opener
{
public:
    // The built-in key.
    container_opener();
    // A key given as its big-endian modulus (BUILTIN_KEY_MODULUS_SIZE bytes) and exponent
    // (BUILTIN_KEY_EXPONENT_SIZE bytes).
    container_opener(const unsigned char *modulus, const unsigned char *exponent);
    ~container_opener();
    container_opener(const container_opener &) = delete;
    container_opener &operator=(const container_opener &) = delete;

    bool ok() const { return m_ok; } // false when the key could not be set up
    rsa_key_t *rsa() { return &m_rsa; }
    // firmware_load with these records: FW_OK and a heap block the caller frees, or the
    // loader's code.
    int load(const char *path, unsigned char **buffer, int *size, unsigned char **image, int *image_len);

private:
    rsa_key_t m_rsa;
    aes_key_t m_aes;
    bool m_ok = false;
};
