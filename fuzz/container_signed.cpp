// Fuzz target: containers whose header block carries a valid signature, so that the
// loader's checks after the signature (magic, header checksum, the lengths against the
// file, deciphering, the image checksum) see the fuzzer's values. The input is
//   byte 0        bit 0: a partial last block of the image stays as it is (the file
//                 then ends inside a block); otherwise it is padded with zeros and
//                 enciphered whole, as gxtool pack does
//   byte 1        n = byte % 246: length of the plain header (PKCS#1 type 1 holds 245)
//   n bytes       the plain header, signed with the sample private key as the packers
//                 and the tests sign (`openssl pkeyutl -sign`: block type 1, no digest)
//   the rest      the image, enciphered with AES-256-ECB under the payload key the
//                 loader will find; zeros pad the file to the 1024-byte floor.
// The expected result and image are worked out independently with OpenSSL from the
// format's rules and compared with the loader's, byte for byte.
#include "fuzz_files.h"
#include "fuzz_support.h"

#include "firmware.h"
#include "keyfile.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

rsa_key_t g_rsa;
aes_key_t g_aes;
EVP_PKEY_CTX *g_sign = nullptr;
EVP_CIPHER_CTX *g_cipher = nullptr;
std::string g_path;

constexpr size_t kBlock = FIRMWARE_HEADER_BLOCK;
constexpr size_t kMaxPlainHeader = kBlock - 11;

unsigned le16(const unsigned char *p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
uint32_t le32(const unsigned char *p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }

// The format's byte sum, written out here rather than borrowed from the loader.
unsigned byte_sum(const unsigned char *p, long long length)
{
    unsigned total = 0;
    for (long long i = 0; i < length; ++i)
        total += p[i];
    return total & 0xFFFF;
}

// AES-256-ECB over whole blocks in place with OpenSSL; `encrypt` 1 enciphers, 0 deciphers.
void ecb(int encrypt, const unsigned char *key, unsigned char *data, size_t length)
{
    if (length == 0)
        return;
    FUZZ_CHECK(EVP_CipherInit_ex(g_cipher, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt) == 1);
    EVP_CIPHER_CTX_set_padding(g_cipher, 0);
    int out = 0;
    FUZZ_CHECK(EVP_CipherUpdate(g_cipher, data, &out, data, int(length)) == 1);
    FUZZ_CHECK_EQ(out, length);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsigned char modulus[256];
    unsigned char exponent[3];
    std::string error;
    FUZZ_CHECK(public_key_file_bytes(MIRELO_SAMPLE_PUBLIC_KEY, modulus, exponent, &error));
    FUZZ_CHECK(rsa_key_init(&g_rsa, modulus, 256, exponent, 3) == 1);
    const unsigned char zero_key[32] = {};
    aes_key_init(&g_aes, zero_key);

    FILE *f = std::fopen(MIRELO_SAMPLE_PRIVATE_KEY, "r");
    FUZZ_CHECK(f != nullptr);
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    FUZZ_CHECK(key != nullptr);
    g_sign = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_free(key);
    FUZZ_CHECK(g_sign && EVP_PKEY_sign_init(g_sign) == 1);
    FUZZ_CHECK(EVP_PKEY_CTX_set_rsa_padding(g_sign, RSA_PKCS1_PADDING) == 1);
    g_cipher = EVP_CIPHER_CTX_new();
    FUZZ_CHECK(g_cipher != nullptr);

    g_path = fuzz_scratch_path("signed.gxf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzReader in(data, size);
    const bool ragged = in.byte() & 1;
    size_t header_len = 0;
    const uint8_t *header = in.take(in.byte() % (kMaxPlainHeader + 1), &header_len);
    size_t image_len_in = 0;
    const uint8_t *image_in = in.rest(&image_len_in);

    // The header block, and the 256 bytes the loader will see once it has decoded it:
    // the plain header, then the rest of the signature block unchanged.
    std::vector<unsigned char> file(kBlock);
    size_t sig_len = kBlock;
    FUZZ_CHECK(EVP_PKEY_sign(g_sign, file.data(), &sig_len, header, header_len) == 1);
    FUZZ_CHECK_EQ(sig_len, kBlock);
    unsigned char decoded[kBlock];
    std::memcpy(decoded, file.data(), kBlock);
    if (header_len)
        std::memcpy(decoded, header, header_len);
    const unsigned char *payload_key = decoded + 20;

    const size_t enciphered = ragged ? image_len_in / 16 * 16 : (image_len_in + 15) / 16 * 16;
    file.insert(file.end(), image_in, image_in + image_len_in);
    file.resize(kBlock + std::max(image_len_in, enciphered), 0);
    ecb(1, payload_key, file.data() + kBlock, enciphered);
    if (file.size() < FIRMWARE_MIN_FILE)
        file.resize(FIRMWARE_MIN_FILE, 0);
    FUZZ_CHECK(fuzz_write_file(g_path, file.data(), file.size()));

    // What the format says the loader must answer.
    const long long file_size = (long long)file.size();
    const long long payload_room = file_size - (long long)kBlock;
    const uint32_t image_length = le32(decoded + 12);
    const uint32_t enc_length = le32(decoded + 16);
    const long long enc_rounded = ((long long)enc_length + 15) / 16 * 16;
    const long long image_room = enc_length > 0 ? enc_rounded : payload_room;
    std::vector<unsigned char> expected_image(file.begin() + kBlock, file.end());
    int expected;
    if (le16(decoded + 2) != FIRMWARE_MAGIC)
        expected = FW_ERR_MAGIC;
    else if (byte_sum(decoded + 2, (long long)decoded[5] - 2) != le16(decoded))
        expected = FW_ERR_CHECKSUM;
    else if (enc_rounded > payload_room || (long long)image_length > image_room)
        expected = FW_ERR_LENGTH;
    else {
        ecb(0, payload_key, expected_image.data(), size_t(enc_rounded));
        expected =
            byte_sum(expected_image.data(), image_length) == le16(decoded + 6) ? FW_OK : FW_ERR_CHECKSUM;
    }

    static unsigned char marker;
    unsigned char *buffer = &marker;
    int loaded_size = -12345;
    unsigned char *image = &marker;
    int image_len = -12345;
    const int result =
        firmware_load(&g_rsa, &g_aes, g_path.c_str(), &buffer, &loaded_size, &image, &image_len);
    FUZZ_CHECK_EQ(result, expected);
    if (result != FW_OK) {
        FUZZ_CHECK(buffer == &marker && image == &marker);
        FUZZ_CHECK_EQ(loaded_size, -12345);
        FUZZ_CHECK_EQ(image_len, -12345);
        return 0;
    }
    FUZZ_CHECK_EQ(loaded_size, file_size);
    FUZZ_CHECK(image == buffer + kBlock);
    FUZZ_CHECK_EQ(image_len, image_length);
    FUZZ_CHECK(std::memcmp(buffer, decoded, header_len) == 0);
    FUZZ_CHECK(image_length == 0 || std::memcmp(image, expected_image.data(), image_length) == 0);
    // Wherever the fuzzer's image was enciphered, the loader must give it back.
    const size_t given =
        std::min<size_t>({std::min(enciphered, image_len_in), image_length, size_t(enc_rounded)});
    FUZZ_CHECK(given == 0 || std::memcmp(image, image_in, given) == 0);
    free(buffer);
    return 0;
}
