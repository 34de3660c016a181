#include "firmware.h"

#include "byteorder.h"

#include "platform.h"

#include <mbedtls/platform_util.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

const char *const kTag = "SYS";

// The payload always starts after the RSA-2048 header block, whatever hlen says.
constexpr int kHeaderBlock = FIRMWARE_HEADER_BLOCK;

// Plain header offsets.
constexpr int kOffChecksum = 0;
constexpr int kOffMagic = 2;
constexpr int kOffHlen = 5;
constexpr int kOffImageChecksum = 6;
constexpr int kOffImageLength = 12;
constexpr int kOffEncLength = 16;
constexpr int kOffPayloadKey = 20;

firmware_console_fn g_console = nullptr;

void loader_line(const char *message)
{
    if (g_console)
        g_console(kTag, message);
}

// The key set-up's failure report, in the words it has always had.
void console_setup_failure(const char *call, int ret, const char *ending)
{
    if (!g_console)
        return;
    char text[128];
    snprintf(text, sizeof text, " failed\n  ! %s returned %d\n%s", call, ret, ending);
    g_console(nullptr, text);
}

} // namespace

void firmware_set_console(firmware_console_fn hook) { g_console = hook; }

const char *firmware_result_text(int code)
{
    switch (code) {
    case FW_OK: return "container loaded and checked";
    case FW_ERR_TOO_SMALL: return "file shorter than 1024 bytes or cannot be opened";
    case FW_ERR_NO_MEMORY: return "not enough memory for the file image";
    case FW_ERR_READ: return "reading the file failed";
    case FW_ERR_DECODE: return "header not decodable with this public key, or payload deciphering failed";
    case FW_ERR_MAGIC: return "header magic is not 0x0916";
    case FW_ERR_CHECKSUM: return "header or image checksum mismatch";
    case FW_ERR_LENGTH: return "header lengths do not fit the file";
    case FW_ERR_NO_PATH: return "no firmware path given";
    default: return "unknown result";
    }
}

void firmware_header_read(const unsigned char *plain, firmware_header *header)
{
    header->header_checksum = get_le16(plain + kOffChecksum);
    header->magic = get_le16(plain + kOffMagic);
    header->hlen = plain[kOffHlen];
    header->image_checksum = get_le16(plain + kOffImageChecksum);
    header->image_length = get_le32(plain + kOffImageLength);
    header->enciphered_length = get_le32(plain + kOffEncLength);
    memcpy(header->payload_key, plain + kOffPayloadKey, sizeof header->payload_key);
}

void firmware_header_write(const firmware_header *header, unsigned char *plain)
{
    memset(plain, 0, FIRMWARE_HEADER_FIELDS);
    put_le16(plain + kOffChecksum, header->header_checksum);
    put_le16(plain + kOffMagic, header->magic);
    plain[kOffHlen] = header->hlen;
    put_le16(plain + kOffImageChecksum, header->image_checksum);
    put_le32(plain + kOffImageLength, header->image_length);
    put_le32(plain + kOffEncLength, header->enciphered_length);
    memcpy(plain + kOffPayloadKey, header->payload_key, sizeof header->payload_key);
}

// ---------------------------------------------------------------------------------------

int rsa_key_init(rsa_key_t *key, const unsigned char *modulus, int modulus_len, const unsigned char *exponent,
                 int exponent_len)
{
    mbedtls_rsa_init(&key->rsa, MBEDTLS_RSA_PKCS_V15, 0);
    mbedtls_entropy_init(&key->entropy);
    mbedtls_ctr_drbg_init(&key->ctr_drbg);
    for (mbedtls_mpi *m : {&key->N, &key->P, &key->Q, &key->D, &key->E, &key->DP, &key->DQ, &key->QP})
        mbedtls_mpi_init(m);

    static const unsigned char personalisation[] = "rsa_init";
    int ret = mbedtls_ctr_drbg_seed(&key->ctr_drbg, mbedtls_entropy_func, &key->entropy, personalisation, 8);
    if (ret != 0) {
        console_setup_failure("mbedtls_ctr_drbg_seed", ret, "");
        return 0;
    }

    ret = mbedtls_mpi_read_binary(&key->N, modulus, size_t(modulus_len > 0 ? modulus_len : 0));
    if (ret == 0)
        ret = mbedtls_mpi_read_binary(&key->E, exponent, size_t(exponent_len > 0 ? exponent_len : 0));
    if (ret != 0) {
        console_setup_failure("mbedtls_mpi_read_binary", ret, "\n");
        return 0;
    }

    // Modulus and public exponent only: the record never does a private-key operation, so
    // the context is deliberately not completed.
    ret = mbedtls_rsa_import(&key->rsa, &key->N, nullptr, nullptr, nullptr, &key->E);
    if (ret != 0) {
        console_setup_failure("mbedtls_rsa_import", ret, "\n");
        return 0;
    }
    return 1;
}

void rsa_key_free(rsa_key_t *key)
{
    for (mbedtls_mpi *m : {&key->N, &key->P, &key->Q, &key->D, &key->E, &key->DP, &key->DQ, &key->QP})
        mbedtls_mpi_free(m);
    mbedtls_entropy_free(&key->entropy);
    mbedtls_ctr_drbg_free(&key->ctr_drbg);
    mbedtls_rsa_free(&key->rsa);
}

int rsa_blocks(int direction, rsa_key_t *key, unsigned char *data, int length, int *decoded_len)
{
    if (direction != 1)
        return 0;
    const size_t k = mbedtls_rsa_get_len(&key->rsa);
    if (k == 0)
        return 0;
    unsigned char scratch[MBEDTLS_MPI_MAX_SIZE];
    // A trailing partial block would make the public-key operation read past the caller's
    // bytes, so only whole blocks are accepted.
    if (k > sizeof scratch || length < 0 || size_t(length) % k != 0)
        return 0;

    *decoded_len = 0;
    unsigned char *cursor = data;
    const size_t blocks = size_t(length) / k;
    int ok = 1;
    for (size_t i = 0; i < blocks; ++i) {
        size_t olen = 0;
        // The public mode of this call is marked deprecated upstream, but it is exactly the
        // operation a signed header needs: the public-key operation followed by a strict
        // block-type-1 check (00 01, at least eight FF, 00). Decoding happens in scratch,
        // so packing the output over the blocks already read is safe.
        if (mbedtls_rsa_pkcs1_decrypt(&key->rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, &olen, data + i * k,
                                      scratch, k) != 0) {
            ok = 0;
            break;
        }
        memcpy(cursor, scratch, olen);
        cursor += olen;
        *decoded_len += int(olen);
    }
    mbedtls_platform_zeroize(scratch, sizeof scratch);
    return ok;
}

// ---------------------------------------------------------------------------------------

void aes_key_init(aes_key_t *key, const unsigned char *key32)
{
    mbedtls_aes_init(&key->aes);
    memcpy(key->key, key32, sizeof key->key);
}

void aes_key_free(aes_key_t *key) { mbedtls_aes_free(&key->aes); }

int aes_blocks(int direction, aes_key_t *key, unsigned char *data, int length, int *processed)
{
    *processed = 0;
    const int ret = direction == 1 ? mbedtls_aes_setkey_dec(&key->aes, key->key, 256)
                                   : mbedtls_aes_setkey_enc(&key->aes, key->key, 256);
    if (ret != 0)
        return 0;
    // The processed count is an int: a length whose rounding would overflow it is refused.
    if (length > INT_MAX - 15)
        return 0;
    const int blocks = length > 0 ? (length + 15) / 16 : 0;
    const int mode = direction == 1 ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT;
    for (int i = 0; i < blocks; ++i) {
        unsigned char *block = data + size_t(i) * 16;
        if (mbedtls_aes_crypt_ecb(&key->aes, mode, block, block) != 0)
            return 0;
        *processed += 16;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------

FILE *file_open_rw(const char *path)
{
    // Reading only: a loader must never create or change the file it was pointed at.
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    // A directory opens for reading on POSIX systems; it is no firmware file.
    const OpenFileKind kind = open_file_kind(f);
    if (kind == OpenFileKind::directory || kind == OpenFileKind::unknown) {
        fclose(f);
        return nullptr;
    }
    return f;
}

int64_t file_size(const char *path)
{
    FILE *f = file_open_rw(path);
    if (!f)
        return int64_t(file_error::open);
    int64_t size = -1;
    if (file_seek64(f, 0, SEEK_END) == 0)
        size = file_tell64(f);
    fclose(f);
    return size < 0 ? int64_t(file_error::open) : size;
}

file_error file_read(const char *path, unsigned char *buffer, int64_t offset, int length)
{
    FILE *f = file_open_rw(path);
    if (!f)
        return file_error::open;
    if (file_seek64(f, offset, SEEK_SET) != 0) {
        fclose(f);
        return file_error::seek;
    }
    const size_t items = length > 0 ? fread(buffer, size_t(length), 1, f) : 0;
    fclose(f);
    return items == 1 ? file_error::none : file_error::short_read;
}

// ---------------------------------------------------------------------------------------

namespace {

using FileImage = std::unique_ptr<unsigned char, FirmwareImage::Release>;

// The loader proper. The file image is owned from the moment it exists, so every refusal
// wipes and frees it; only a checked container leaves through `out`.
firmware_result load(rsa_key_t *rsa, aes_key_t *aes, const char *path, FileImage *out, int *image_len)
{
    const int64_t size = file_size(path);
    if (size < FIRMWARE_MIN_FILE) {
        loader_line("firmware too small,please check valid?");
        return FW_ERR_TOO_SMALL;
    }
    // The file image is described by an int everywhere downstream, so a larger file is
    // as unloadable as one that finds no memory.
    FileImage file(size <= INT_MAX ? static_cast<unsigned char *>(malloc(size_t(size))) : nullptr,
                   {size_t(size)});
    if (!file) {
        loader_line("not enough memery,please release memery!and retry!");
        return FW_ERR_NO_MEMORY;
    }
    unsigned char *buf = file.get();
    const int isize = int(size);

    memset(buf, 0, size_t(isize));
    if (file_read(path, buf, 0, isize) != file_error::none) {
        loader_line("firmware file read fail");
        return FW_ERR_READ;
    }

    // The decoded header lands over the start of the header block; the bytes after it keep
    // their enciphered values, and the header checksum range may reach into them.
    int decoded = 0;
    if (!rsa_blocks(1, rsa, buf, kHeaderBlock, &decoded))
        return FW_ERR_DECODE;
    if (get_le16(buf + kOffMagic) != FIRMWARE_MAGIC)
        return FW_ERR_MAGIC;
    if (sum16(buf + kOffMagic, int(buf[kOffHlen]) - 2) != get_le16(buf + kOffChecksum))
        return FW_ERR_CHECKSUM;

    // The header's lengths come from the maker's key but are still checked against this
    // file before a byte of the payload is deciphered or summed. 64-bit arithmetic: the
    // fields are full u32 values. With an enciphered length of 0 the payload is used as
    // stored, so the image may then span the whole rest of the file.
    const uint32_t image_length = get_le32(buf + kOffImageLength);
    const uint32_t enc_length = get_le32(buf + kOffEncLength);
    const int64_t payload_room = int64_t(isize) - kHeaderBlock;
    const int64_t enc_rounded = (int64_t(enc_length) + 15) / 16 * 16;
    const int64_t image_room = enc_length > 0 ? enc_rounded : payload_room;
    if (enc_rounded > payload_room || int64_t(image_length) > image_room)
        return FW_ERR_LENGTH;

    memcpy(aes->key, buf + kOffPayloadKey, sizeof aes->key);
    int processed = 0;
    if (!aes_blocks(1, aes, buf + kHeaderBlock, int(enc_length), &processed)) {
        loader_line("firmware sum fail");
        return FW_ERR_DECODE;
    }
    if (sum16(buf + kHeaderBlock, int(image_length)) != get_le16(buf + kOffImageChecksum)) {
        loader_line("firmware csum fail");
        return FW_ERR_CHECKSUM;
    }

    *out = std::move(file);
    *image_len = int(image_length);
    return FW_OK;
}

} // namespace

int firmware_load(rsa_key_t *rsa, aes_key_t *aes, const char *path, unsigned char **buffer,
                  int *file_size_out, unsigned char **image, int *image_len)
{
    FileImage file;
    int length = 0;
    const firmware_result result = load(rsa, aes, path, &file, &length);
    if (result != FW_OK)
        return result;
    *file_size_out = int(file.get_deleter().size);
    *image_len = length;
    *buffer = file.release(); // the caller's now, freed with free()
    *image = *buffer + kHeaderBlock;
    return FW_OK;
}

// ---------------------------------------------------------------------------------------

FirmwareKey::FirmwareKey()
    : FirmwareKey(builtin_key_modulus(), BUILTIN_KEY_MODULUS_SIZE, builtin_key_exponent(),
                  BUILTIN_KEY_EXPONENT_SIZE)
{}

FirmwareKey::FirmwareKey(const unsigned char *modulus, int modulus_len, const unsigned char *exponent,
                         int exponent_len)
    : m_ok(rsa_key_init(&m_rsa, modulus, modulus_len, exponent, exponent_len) == 1)
{}

FirmwareKey::~FirmwareKey() { rsa_key_free(&m_rsa); }

void FirmwareBytesRelease::operator()(unsigned char *bytes) const
{
    mbedtls_platform_zeroize(bytes, size);
    free(bytes);
}

FirmwareImage firmware_open(const char *path, FirmwareKey &key)
{
    // The loader leaves the payload key in its AES record, so the record lives only for
    // this call and is wiped with it.
    static const unsigned char no_key[32] = {};
    aes_key_t aes;
    aes_key_init(&aes, no_key);
    FirmwareImage opened;
    opened.m_result = load(key.record(), &aes, path, &opened.m_file, &opened.m_image_size);
    mbedtls_platform_zeroize(aes.key, sizeof aes.key);
    aes_key_free(&aes);
    opened.m_file_size = int(opened.m_file.get_deleter().size);
    return opened;
}

FirmwareImage firmware_open(const char *path)
{
    FirmwareKey builtin;
    return firmware_open(path, builtin);
}
