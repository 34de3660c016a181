/*
 * Builds a container in steps: the fields become a plain header, the private key turns that into
 * the header block, and the payload is enciphered behind it. container_pack passes one header
 * value through them all, so the payload key inside the signed block is the one that enciphers the
 * image. Called separately, the steps leave that agreement and the image limit to the caller.
 */
#include "container.h"

#include "byteorder.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

firmware_header container_header_for(const byte_vector &image, const unsigned char key32[32], uint8_t hlen)
{
    firmware_header h;
    h.hlen = hlen;
    h.image_length = uint32_t(image.size());
    h.enciphered_length = uint32_t(image.size());
    h.image_checksum = sum16(image.data(), int(image.size()));
    memcpy(h.payload_key, key32, sizeof h.payload_key);
    return h;
}

byte_vector container_plain_header(const firmware_header &header)
{
    byte_vector plain(std::max<size_t>(FIRMWARE_HEADER_FIELDS, header.hlen), 0);
    firmware_header h = header;
    h.header_checksum = 0;
    firmware_header_write(&h, plain.data());
    // Skips the checksum's own two bytes: hlen 64 sums 62 bytes from offset 2. An hlen of 2 or
    // less gives a length of 0 or below, hence checksum 0.
    const uint16_t checksum = sum16(plain.data() + 2, int(header.hlen) - 2);
    put_le16(plain.data(), checksum);
    return plain;
}

bool container_sign_header(EVP_PKEY *key, const byte_vector &plain, unsigned char block[256],
                           std::string *error)
{
    if (plain.size() > size_t(kMaxPlainHeader)) {
        *error = "the plain header is longer than " + std::to_string(kMaxPlainHeader) + " bytes";
        return false;
    }
    // No digest is set: the plain header itself is padded (block type 1) and put through
    // the private key, which is what the loader's public-key decoding undoes.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    // Goes in as the room in `block` and comes back as the bytes written; a 1024-bit key, whose
    // signatures are 128 bytes, is refused.
    size_t size = 256;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_sign(ctx.get(), block, &size, plain.data(), plain.size()) <= 0 || size != 256) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        ERR_clear_error();
        *error = std::string("signing the header failed: ") + reason;
        return false;
    }
    return true;
}

byte_vector container_assemble(const unsigned char block[256], const firmware_header &header,
                               const byte_vector &payload)
{
    // Rounds up to whole AES blocks: 100 becomes 112, 96 stays 96. Widening to size_t first keeps
    // the addition from wrapping at 32 bits.
    const size_t enciphered = (size_t(header.enciphered_length) + 15) / 16 * 16;
    const size_t region = std::max(payload.size(), enciphered);
    byte_vector file(std::max<size_t>(FIRMWARE_HEADER_BLOCK + region, FIRMWARE_MIN_FILE), 0);
    memcpy(file.data(), block, FIRMWARE_HEADER_BLOCK);
    std::copy(payload.begin(), payload.end(), file.begin() + FIRMWARE_HEADER_BLOCK);

    aes_key_t aes;
    aes_key_init(&aes, header.payload_key);
    int processed = 0;
    // Works in place on payload and zero fill alike; bytes past `enciphered` stay plain.
    aes_blocks(0, &aes, file.data() + FIRMWARE_HEADER_BLOCK, int(enciphered), &processed);
    aes_key_free(&aes);
    return file;
}

bool container_pack(EVP_PKEY *key, const byte_vector &image, uint8_t hlen, const unsigned char key32[32],
                    byte_vector *file, std::string *error)
{
    // Must come first, since the steps below cast the size to int and uint32_t.
    if (image.size() > kMaxImage) {
        *error = "the image is too large (at most " + std::to_string(kMaxImage) + " bytes)";
        return false;
    }
    if (hlen > kMaxPlainHeader) {
        *error = "hlen must be at most " + std::to_string(kMaxPlainHeader);
        return false;
    }
    const firmware_header header = container_header_for(image, key32, hlen);
    unsigned char block[256];
    // `*file` is assigned only once signing has succeeded, so a failure leaves the caller's bytes
    // untouched.
    if (!container_sign_header(key, container_plain_header(header), block, error))
        return false;
    *file = container_assemble(block, header, image);
    return true;
}
