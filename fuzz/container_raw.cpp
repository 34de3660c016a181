// Fuzz target: arbitrary bytes as a .gxf file, opened by the loader that flashpost's
// window, the OTA engine and gxtool use, with the built-in public key. Almost nothing
// gets past the signature here (container_signed covers what follows it); this target
// holds the file-level rules: the size floor, reading, and a header block that does not
// decode.
#include "fuzz_files.h"
#include "fuzz_support.h"

#include "byteorder.h"
#include "firmware.h"

#include <cstring>

namespace {

rsa_key_t g_rsa;
aes_key_t g_aes;
std::string g_path;

bool documented(int result)
{
    switch (result) {
    case FW_OK:
    case FW_ERR_TOO_SMALL:
    case FW_ERR_NO_MEMORY:
    case FW_ERR_READ:
    case FW_ERR_DECODE:
    case FW_ERR_MAGIC:
    case FW_ERR_CHECKSUM:
    case FW_ERR_LENGTH: return true;
    default: return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FUZZ_CHECK(rsa_key_init(&g_rsa, builtin_key_modulus(), BUILTIN_KEY_MODULUS_SIZE, builtin_key_exponent(),
                            BUILTIN_KEY_EXPONENT_SIZE) == 1);
    const unsigned char zero_key[32] = {};
    aes_key_init(&g_aes, zero_key);
    g_path = fuzz_scratch_path("container.gxf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FUZZ_CHECK(fuzz_write_file(g_path, data, size));

    // Out-parameters start as values the loader could never produce, so a failure that
    // touched one shows.
    static unsigned char marker;
    unsigned char *buffer = &marker;
    int file_size = -12345;
    unsigned char *image = &marker;
    int image_len = -12345;
    const int result = firmware_load(&g_rsa, &g_aes, g_path.c_str(), &buffer, &file_size, &image, &image_len);

    FUZZ_CHECK(documented(result));
    FUZZ_CHECK_EQ(result == FW_ERR_TOO_SMALL, size < FIRMWARE_MIN_FILE);
    if (result != FW_OK) {
        FUZZ_CHECK(buffer == &marker && image == &marker);
        FUZZ_CHECK_EQ(file_size, -12345);
        FUZZ_CHECK_EQ(image_len, -12345);
        return 0;
    }

    // A container that loads: the decoded header says what the image is.
    FUZZ_CHECK(buffer != nullptr && buffer != &marker);
    FUZZ_CHECK_EQ(file_size, size);
    FUZZ_CHECK(image == buffer + FIRMWARE_HEADER_BLOCK);
    FUZZ_CHECK(image_len >= 0 && image_len <= file_size - FIRMWARE_HEADER_BLOCK);
    FUZZ_CHECK_EQ(get_le16(buffer + 2), FIRMWARE_MAGIC);
    FUZZ_CHECK_EQ(get_le32(buffer + 12), uint32_t(image_len));
    FUZZ_CHECK_EQ(sum16(image, image_len), get_le16(buffer + 6));
    free(buffer);
    return 0;
}
