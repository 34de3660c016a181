/*
 * Sets up one RSA and one AES key record and passes both to firmware_load on each load, which is
 * refused if the RSA setup failed.
 */
#include "opener.h"

container_opener::container_opener() : container_opener(builtin_key_modulus(), builtin_key_exponent()) {}

container_opener::container_opener(const unsigned char *modulus, const unsigned char *exponent)
{
    m_ok = rsa_key_init(&m_rsa, modulus, BUILTIN_KEY_MODULUS_SIZE, exponent, BUILTIN_KEY_EXPONENT_SIZE) != 0;
    static const unsigned char zero_key[32] = {};
    // Done even after a failed RSA setup, because the destructor frees both records regardless.
    aes_key_init(&m_aes, zero_key);
}

container_opener::~container_opener()
{
    aes_key_free(&m_aes);
    rsa_key_free(&m_rsa);
}

int container_opener::load(const char *path, unsigned char **buffer, int *size, unsigned char **image,
                           int *image_len)
{
    if (!m_ok)
        return FW_ERR_DECODE;
    return firmware_load(&m_rsa, &m_aes, path, buffer, size, image, image_len);
}
