// Turns an RSA public key file into the byte strings rsa_key_init takes. Used at build time
// to compile the maker's key in, and by gxtool to open containers with another key.
#pragma once

#include <string>

// Reads an RSA public key (PEM "PUBLIC KEY" or "RSA PUBLIC KEY", or the same in DER) and
// gives its modulus as 256 big-endian bytes and its public exponent as 3 big-endian bytes.
// Returns true on success; otherwise false with a one-line reason in *error.
// Only 2048-bit keys whose exponent fits in 3 bytes (such as 65537) are accepted.
bool public_key_file_bytes(const char *path, unsigned char modulus[256], unsigned char exponent[3],
                           std::string *error);
