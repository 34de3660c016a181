// Firmware containers (.gxf): opening and checking one (firmware_open), and the key
// records, block-cipher routines and loader beneath it. Plain C++ on Mbed TLS 2.28, no Qt:
// the window, the OTA engine, gxtool, the tests and the benchmark all include this header.
// Making containers is container.h's job.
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
// constant, and the console hook, which a program sets once before it loads anything. A key record must not be used by two threads at once; the loader runs in the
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
#include <memory>

// Every result code of the container loader and of the window's firmware loaders, in one
// place. Views log them as numbers, so the values never change.
enum firmware_result : int {
    FW_OK = 0,              // container loaded and checked
    FW_ERR_TOO_SMALL = -10, // file shorter than 1024 bytes, or it cannot be opened
    FW_ERR_NO_MEMORY = -5,  // no heap block of the file's size (or larger than an int holds)
    FW_ERR_READ = -27,      // reading the file failed
    FW_ERR_DECODE = -30,    // header not decodable with the public key, or payload deciphering failed
    FW_ERR_MAGIC = -31,     // header magic is not 0x0916
    FW_ERR_CHECKSUM = -7,   // header checksum or image checksum mismatch
    FW_ERR_LENGTH = -32,    // header lengths do not fit the file (checked before the payload is touched)
    FW_ERR_NO_PATH = -15,   // the window's path field is empty; never returned by the loader
};

// Results of the file helpers (file_size, file_read). Some values equal loader codes of
// another meaning (-5, -10), so they are a type of their own: the loader turns them into
// the codes above, and neither can stand in for the other.
enum class file_error : int {
    none = 0,
    open = -5,       // the file cannot be opened for reading
    seek = -10,      // seeking to the offset failed
    short_read = -6, // fewer bytes than asked for could be read
};

// Short English meaning of a loader result (and FW_ERR_NO_PATH), for tools and logs.
// Never null; unknown codes give "unknown result".
const char *firmware_result_text(int code);

// Where the loader's and the key set-up's console lines go. `tag` is "SYS" for the
// loader's one-line messages (flashpost shows them through console_log: coloured and time
// stamped); it is null for a key set-up failure, whose `text` (several lines, ending with
// its own line ends) is shown as it is. Both are good only during the call. Without a hook
// (the default, and null restores it) the library says nothing: the program chooses where
// its lines go, as it does for gxlib's trace.
using firmware_console_fn = void (*)(const char *tag, const char *text);
void firmware_set_console(firmware_console_fn hook);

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
// (256 and 3 bytes for the built-in key). Returns 1 on success, 0 on failure; failures go
// to the console hook. Whatever it returns, the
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
// Size in bytes, or int64_t(file_error::open).
int64_t file_size(const char *path);
// Reads exactly `length` bytes from `offset`.
file_error file_read(const char *path, unsigned char *buffer, int64_t offset, int length);

// ---------------------------------------------------------------------------------------
// The low-level loader beneath firmware_open, kept for the tests, fuzz targets and the
// benchmark that drive its records and out-parameters directly. Programs use
// firmware_open.
//
// Reads the container at `path` (local 8-bit encoding) into one heap block, decodes and
// checks its header and deciphers its payload in place. On success (0):
//   *buffer     the whole file image; the caller owns it and releases it with free()
//   *file_size  the file's size, the buffer's length
//   *image      *buffer + 256, the deciphered image
//   *image_len  the header's image length
// On failure returns one of the FW_ERR_ codes, leaves all four untouched and keeps no
// memory. Some failures send a console line with the tag "SYS" to the console hook.
int firmware_load(rsa_key_t *rsa, aes_key_t *aes, const char *path, unsigned char **buffer, int *file_size,
                  unsigned char **image, int *image_len);

// ---------------------------------------------------------------------------------------
// The maker's public key, compiled in from the PEM file named by the CMake option
// FLASHPOST_PUBLIC_KEY; FirmwareKey() sets a record up with it.
enum { BUILTIN_KEY_MODULUS_SIZE = 256, BUILTIN_KEY_EXPONENT_SIZE = 3 };
const unsigned char *builtin_key_modulus();  // 256 bytes, big-endian
const unsigned char *builtin_key_exponent(); // 3 bytes, big-endian

// ---------------------------------------------------------------------------------------
// The public key containers are opened with. It holds a set-up RSA record and releases it
// itself; the record refers to its own parts, so the key is neither copied nor moved.
class FirmwareKey
{
public:
    // The built-in key.
    FirmwareKey();
    // A key given as big-endian modulus and exponent bytes. A set-up that fails reports on
    // the console hook; ok() is then false and every container fails with FW_ERR_DECODE.
    FirmwareKey(const unsigned char *modulus, int modulus_len, const unsigned char *exponent,
                int exponent_len);
    ~FirmwareKey();
    FirmwareKey(const FirmwareKey &) = delete;
    FirmwareKey &operator=(const FirmwareKey &) = delete;

    bool ok() const { return m_ok; }
    // For decoding a header block by hand (rsa_blocks), as gxtool inspect does after a
    // failed load.
    rsa_key_t *record() { return &m_rsa; }

private:
    rsa_key_t m_rsa;
    bool m_ok = false;
};

// Wipes and frees a file image the loader made (malloc'd, `size` bytes).
struct FirmwareBytesRelease {
    size_t size = 0;
    void operator()(unsigned char *bytes) const;
};

// An opened container: the whole file image with its header decoded and its payload
// deciphered, or the loader's code. It owns the bytes and wipes and frees them when it
// goes, so no caller frees anything and no deciphered image stays behind in freed memory.
// Movable, not copyable; a moved-from one holds no bytes and is only fit to be destroyed
// or assigned to.
class FirmwareImage
{
public:
    firmware_result result() const { return m_result; }
    bool ok() const { return m_result == FW_OK; }
    // The deciphered image (null and 0 unless ok()).
    const unsigned char *image() const { return m_file ? m_file.get() + FIRMWARE_HEADER_BLOCK : nullptr; }
    int image_size() const { return m_image_size; }
    // The start of the file image, where the plain header was decoded (firmware_header_read
    // reads it); null unless ok(). Bytes past the decoded length keep their stored values.
    const unsigned char *header() const { return m_file.get(); }
    // The container file's size in bytes (0 unless ok()).
    int file_size() const { return m_file_size; }

    using Release = FirmwareBytesRelease;

private:
    friend FirmwareImage firmware_open(const char *path, FirmwareKey &key);
    FirmwareImage() = default;

    std::unique_ptr<unsigned char, Release> m_file;
    int m_file_size = 0;
    int m_image_size = 0;
    firmware_result m_result = FW_ERR_TOO_SMALL;
};

// Opens the container at `path` (local 8-bit encoding) and checks it with `key` (by
// default the built-in one, set up for this call): every check of firmware_load, the same
// codes and the same console lines. The payload key used on the way is wiped before the
// call returns.
FirmwareImage firmware_open(const char *path, FirmwareKey &key);
FirmwareImage firmware_open(const char *path);
