// Firmware containers (.gxf): key records, the two block-cipher routines and the loader.
// Plain C++ on Mbed TLS 2.28, no Qt: the window, the serial worker, gxtool, the tests and
// the benchmark all include this header.
//
// Container layout (numbers little-endian):
//   0    256 bytes  header block: the plain header with PKCS#1 v1.5 block-type-1 padding,
//                   put through the maker's RSA-2048 private key
//   256  enciphered length rounded up to 16: the image, AES-256-ECB, no chaining, no padding
//                   scheme beyond the rounding; anything after that is ignored
// The whole file is at least 1024 bytes.
//
// Plain header, as decoded over the start of the file image in memory:
//   0  u16 header checksum  sum16 over bytes 2 .. hlen-1 (empty when hlen <= 2)
//   2  u16 magic            0x0916
//   5  u8  hlen             only sets the header checksum's range
//   6  u16 image checksum   sum16 over the first image-length bytes at offset 256
//   12 u32 image length
//   16 u32 enciphered length  bytes to decipher from offset 256, rounded up to 16
//   20 32 bytes payload key  AES-256 key of the payload
//
// Thread safety: none of these keep global state except the built-in key bytes, which are
// constant. A key record must not be used by two threads at once; the loader runs in the
// window's thread and other threads only ever read the image it returned.
#pragma once

#include <mbedtls/aes.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include "sum16.h" // the header and image checksums of the layout above

#include <cstdint>
#include <cstdio>

// Every result code of this library and of the window's firmware loaders, in one place.
enum firmware_result : int {
    FW_OK = 0,              // container loaded and checked
    FW_ERR_TOO_SMALL = -10, // file shorter than 1024 bytes, or it cannot be opened
    FW_ERR_NO_MEMORY = -5,  // no heap block of the file's size (or larger than an int holds)
    FW_ERR_READ = -27,      // reading the file failed
    FW_ERR_DECODE = -30,    // header not decodable with the public key, or payload deciphering failed
    FW_ERR_MAGIC = -31,     // header magic is not 0x0916
    FW_ERR_CHECKSUM = -7,   // header checksum or image checksum mismatch
    FW_ERR_LENGTH = -32,    // header lengths do not fit the file (checked before the payload is touched)
    FW_ERR_NO_PATH = -15,   // the window's path field is empty; never returned by firmware_load

    // File helpers (file_size, file_read); the loader turns them into the codes above.
    FILE_ERR_OPEN = -5,  // the file cannot be opened for reading
    FILE_ERR_SEEK = -10, // seeking to the offset failed
    FILE_ERR_SHORT = -6, // fewer bytes than asked for could be read
};

// Short English meaning of a firmware_load result (and FW_ERR_NO_PATH), for tools and logs.
// Never null; unknown codes give "unknown result".
const char *firmware_result_text(int code);

// Fields of a plain header. Packers and inspectors use these two so that only one place
// knows the offsets; bytes 4 and 8-11 are not interpreted and written as zero.
enum { FIRMWARE_HEADER_BLOCK = 256, FIRMWARE_HEADER_FIELDS = 52, FIRMWARE_MIN_FILE = 1024 };
constexpr uint16_t FIRMWARE_MAGIC = 0x0916;
struct firmware_header {
    uint16_t header_checksum = 0;
    uint16_t magic = FIRMWARE_MAGIC;
    uint8_t hlen = FIRMWARE_HEADER_FIELDS;
    uint16_t image_checksum = 0;
    uint32_t image_length = 0;
    uint32_t enciphered_length = 0;
    unsigned char payload_key[32] = {};
};
// Reads the fields from FIRMWARE_HEADER_FIELDS decoded bytes.
void firmware_header_read(const unsigned char *plain, firmware_header *header);
// Writes the fields, the header checksum as given, into FIRMWARE_HEADER_FIELDS bytes.
void firmware_header_write(const firmware_header *header, unsigned char *plain);

// ---------------------------------------------------------------------------------------
// RSA key record: the maker's public key, for decoding container headers.
struct rsa_key_t {
    mbedtls_rsa_context rsa;               // PKCS#1 v1.5, no hash identifier
    mbedtls_mpi N, P, Q, D, E, DP, DQ, QP; // only N and E are ever filled
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_entropy_context entropy;
};

// Sets the record up with a public key: modulus and exponent as big-endian byte strings
// (256 and 3 bytes for the built-in key). Returns 1 on success, 0 on failure; failures are
// written to the console stream (console.h: standard output). Whatever it returns, the
// record must later be released with rsa_key_free. A record whose set-up failed makes
// every later load fail with -30.
int rsa_key_init(rsa_key_t *key, const unsigned char *modulus, int modulus_len, const unsigned char *exponent,
                 int exponent_len);
void rsa_key_free(rsa_key_t *key);

// Direction 1 decodes `length` bytes of key-sized blocks in place: each block goes through
// the public-key operation and must carry block-type-1 padding (00 01, at least eight FF,
// 00); the decoded bytes are packed from the start of `data` and their count stored in
// *decoded_len. Returns 1 on success, 0 on failure (no key, bad padding, a length that is
// not a whole number of blocks, or any other direction, which this program never needs).
int rsa_blocks(int direction, rsa_key_t *key, unsigned char *data, int length, int *decoded_len);

// ---------------------------------------------------------------------------------------
// AES key record: a 32-byte AES-256 key and the context its schedules are built in.
// firmware_load replaces the key with the payload key of each container it opens and
// leaves it there.
struct aes_key_t {
    mbedtls_aes_context aes;
    unsigned char key[32];
};

// Initialises the context and copies 32 key bytes into the record.
void aes_key_init(aes_key_t *key, const unsigned char *key32);
void aes_key_free(aes_key_t *key);

// AES-256-ECB in place over (length + 15) / 16 whole blocks: direction 1 deciphers, any
// other direction enciphers. The caller owns the bytes up to the end of the last block.
// *processed receives 16 per block done. Returns 1 when every block succeeded, else 0.
int aes_blocks(int direction, aes_key_t *key, unsigned char *data, int length, int *processed);

// ---------------------------------------------------------------------------------------
// File helpers. The name file_open_rw is historical: the stream is opened for reading only
// and nothing is ever created, so a read-only or missing firmware file never leads to a
// write. Directories are refused. Null when the file cannot be opened.
FILE *file_open_rw(const char *path);
// Size in bytes, or FILE_ERR_OPEN.
int64_t file_size(const char *path);
// Reads exactly `length` bytes from `offset`: 0, FILE_ERR_OPEN, FILE_ERR_SEEK or FILE_ERR_SHORT.
int file_read(const char *path, unsigned char *buffer, int64_t offset, int length);

// ---------------------------------------------------------------------------------------
// Reads the container at `path` (local 8-bit encoding) into one heap block, decodes and
// checks its header and deciphers its payload in place. On success (0):
//   *buffer     the whole file image; the caller owns it and releases it with free()
//   *file_size  the file's size, the buffer's length
//   *image      *buffer + 256, the deciphered image
//   *image_len  the header's image length
// On failure returns one of the FW_ERR_ codes, leaves all four untouched and keeps no
// memory. Some failures write a console line with the tag "SYS" (see firmware.cpp).
int firmware_load(rsa_key_t *rsa, aes_key_t *aes, const char *path, unsigned char **buffer, int *file_size,
                  unsigned char **image, int *image_len);

// ---------------------------------------------------------------------------------------
// The maker's public key, compiled in from the PEM file named by the CMake option
// FLASHPOST_PUBLIC_KEY. The window sets up its key records with
//   rsa_key_init(&rec, builtin_key_modulus(), BUILTIN_KEY_MODULUS_SIZE,
//                builtin_key_exponent(), BUILTIN_KEY_EXPONENT_SIZE);
enum { BUILTIN_KEY_MODULUS_SIZE = 256, BUILTIN_KEY_EXPONENT_SIZE = 3 };
const unsigned char *builtin_key_modulus();  // 256 bytes, big-endian
const unsigned char *builtin_key_exponent(); // 3 bytes, big-endian
