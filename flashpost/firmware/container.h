// Making firmware containers (the reverse of firmware_open): the plain header, the header
// block through the maker's private key, the enciphered payload and the file around them.
// gxtool pack makes them; tests use the separate steps to make deliberately broken ones.
// The signing is OpenSSL's (the maker's key comes as an OpenSSL key), the rest shares the
// reader's header layout and block routines, so both sides of the format live together.
#pragma once

#include "firmware.h"

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <vector>

using byte_vector = std::vector<unsigned char>;

// Largest plain header that fits a 2048-bit block with block-type-1 padding.
constexpr int kMaxPlainHeader = 245;
// Largest image whose container size still fits the loader's int sizes.
constexpr size_t kMaxImage = size_t(INT32_MAX) - FIRMWARE_HEADER_BLOCK - 15;

// Header fields for `image` enciphered whole under `key32`: image and enciphered length
// both the image's size, its sum16 as image checksum.
firmware_header container_header_for(const byte_vector &image, const unsigned char key32[32], uint8_t hlen);

// Plain header bytes with the header checksum filled in over bytes 2 .. hlen-1. When hlen
// is longer than the fields, zero filler makes the header that long, so the checksum range
// stays inside the decoded header. At most kMaxPlainHeader bytes (hlen <= 245).
byte_vector container_plain_header(const firmware_header &header);

// PKCS#1 v1.5 block-type-1 padding and the RSA private-key operation: the 256-byte block.
bool container_sign_header(EVP_PKEY *key, const byte_vector &plain, unsigned char block[256],
                           std::string *error);

// The file: the header block; then `payload`, zero-filled to at least the enciphered
// length rounded up to 16, whose first rounded enciphered-length bytes are enciphered with
// AES-256-ECB under the header's payload key; then zero bytes up to 1024 in all. The
// enciphered length is at most kMaxImage: a test that needs a header claiming more signs
// that header but assembles with honest fields.
byte_vector container_assemble(const unsigned char block[256], const firmware_header &header,
                               const byte_vector &payload);

// The whole job of `gxtool pack`: header for the image, signed, payload enciphered.
bool container_pack(EVP_PKEY *key, const byte_vector &image, uint8_t hlen, const unsigned char key32[32],
                    byte_vector *file, std::string *error);
