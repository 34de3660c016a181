/*
 * Builds a container from an image and a private key. The command line is checked first, then the
 * image and the key are read, a fresh random payload key is drawn, and container_pack puts the
 * whole file together in memory. The output is written only once packing has succeeded, so a
 * failure before that leaves an existing output file as it was.
 */
#include "cli.h"
#include "commands.h"
#include "container.h"
#include "keys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kName[] = "pack";
const char kUsage[] = "usage: gxtool pack --key <private.pem> [--hlen N] <image> <out.gxf>";

const char kHelp[] = "\n"
                     "Packs a firmware image into a .gxf container: a 256-byte header block made with the\n"
                     "maker's RSA-2048 private key (it carries the image length and checksum and a fresh\n"
                     "random AES-256 key), then the image enciphered with that key, then zero bytes up to\n"
                     "1024 when the image is small. An existing <out.gxf> is replaced.\n"
                     "\n"
                     "  --key FILE   the maker's RSA-2048 private key (PEM); asks for the passphrase of an\n"
                     "               encrypted key\n"
                     "  --hlen N     header length written into the header, 0-245 (default 52); the header\n"
                     "               checksum covers bytes 2 to N-1\n";

bool parse_hlen(const std::string &text, uint8_t *hlen)
{
    // At most three digits are let through, so atoi sees 999 at the most and cannot overflow;
    // signs, spaces and empty text are refused. Leading zeros are fine: 052 gives 52. On refusal
    // the caller's value stays unchanged.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = atoi(text.c_str());
    if (value > kMaxPlainHeader)
        return false;
    *hlen = uint8_t(value);
    return true;
}

} // namespace

int cmd_pack(int argc, char **argv)
{
    CommandLine cl(kName, kUsage, kHelp);
    cl.path_option("key").value_option("hlen");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    const std::string *key_path = cl.value("key");
    if (!key_path)
        return cl.usage_error("--key <private.pem> is required");
    if (cl.positional().size() != 2)
        return cl.usage_error("expected an image and an output file");
    uint8_t hlen = FIRMWARE_HEADER_FIELDS;
    // Without --hlen the default set above stands; parse_hlen is called only when the option was
    // given.
    if (const std::string *text = cl.value("hlen"); text && !parse_hlen(*text, &hlen))
        return cl.usage_error("--hlen must be a number from 0 to 245");
    const std::string &image_path = cl.positional()[0];
    const std::string &out_path = cl.positional()[1];

    std::string error;
    byte_vector image;
    // The image is read before the key, so a wrong image path is reported before any passphrase is
    // asked for.
    if (!read_file(image_path, kMaxImage, &image, &error))
        return cl.fail(error);
    pkey_ptr key = read_container_private_key(*key_path, &error);
    if (!key)
        return cl.fail(error);

    unsigned char payload_key[32];
    // Only a return of 1 means the buffer was filled; OpenSSL reports failure with other values,
    // so a plain test for non-zero would not do.
    if (RAND_priv_bytes(payload_key, sizeof payload_key) != 1)
        return cl.fail("no random payload key could be made");
    byte_vector file;
    const bool packed = container_pack(key.get(), image, hlen, payload_key, &file, &error);
    // Wiped before the result is looked at, so the key leaves the stack on both paths. A plain
    // memset could be optimised away here, as the array is not read again.
    OPENSSL_cleanse(payload_key, sizeof payload_key);
    if (!packed)
        return cl.fail(error);
    if (!write_file(out_path, file.data(), file.size(), 0644, true, &error))
        return cl.fail(error);

    printf("%s: %zu bytes, image %zu bytes, hlen %u\n", out_path.c_str(), file.size(), image.size(),
           unsigned(hlen));
    unsigned char modulus[256];
    // A different key is legitimate, so this is only a note on standard error and the exit status
    // stays that of success. If the modulus cannot be read, the note is left out.
    if (key_modulus(key.get(), modulus) && memcmp(modulus, builtin_key_modulus(), sizeof modulus) != 0)
        fprintf(stderr, "gxtool pack: note: this key is not the one built into this program; "
                        "the container opens only where its public key is built in\n");
    return GXTOOL_OK;
}
