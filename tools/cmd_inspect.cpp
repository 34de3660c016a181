/*
 * Loads one container through firmware_open and reports what the loader made of it: file size, key
 * used, header fields and result code. The key is either the built-in one or one read from a PEM
 * file, and the same key object serves every later step. The header comes from the loader's own
 * decoded copy after a good load, or from a second decode of the file's first block after a failed
 * one. Both ways end in print_header, so the lines look the same, and the load result alone
 * decides the exit status.
 */
#include "cli.h"
#include "commands.h"
#include "firmware.h"
#include "keyfile.h"

#include <cstdio>

namespace {

const char kName[] = "inspect";
const char kUsage[] = "usage: gxtool inspect [--key <public.pem>] <file.gxf>";

const char kHelp[] = "\n"
                     "Opens a container exactly as flashpost does (the same loader and checks) and prints\n"
                     "its header fields and the loader's result code with its meaning. The payload key is\n"
                     "never shown. Exit status 0 when the container loads, 1 when it does not.\n"
                     "\n"
                     "  --key FILE   RSA-2048 public key (PEM) to open it with; default: the key built into\n"
                     "               this program (the same one flashpost is built with)\n";

void print_header(const unsigned char *decoded)
{
    firmware_header h;
    firmware_header_read(decoded, &h);
    // The sum leaves out the first two bytes of the header and runs to its stated length: with
    // hlen 52 it covers 50 bytes, offsets 2 to 51.
    const uint16_t computed = sum16(decoded + 2, int(h.hlen) - 2);
    printf("magic:             0x%04x%s\n", unsigned(h.magic),
           h.magic == FIRMWARE_MAGIC ? "" : " (expected 0x0916)");
    printf("hlen:              %u\n", unsigned(h.hlen));
    if (computed == h.header_checksum)
        printf("header checksum:   0x%04x (matches)\n", unsigned(h.header_checksum));
    else
        printf("header checksum:   0x%04x (computed 0x%04x: mismatch)\n", unsigned(h.header_checksum),
               unsigned(computed));
    printf("image checksum:    0x%04x\n", unsigned(h.image_checksum));
    printf("image length:      %lu\n", static_cast<unsigned long>(h.image_length));
    printf("enciphered length: %lu\n", static_cast<unsigned long>(h.enciphered_length));
}

// After a failed load the loader has kept nothing, so the header is decoded once more
// with the same routine to show what it says.
void print_header_of_file(rsa_key_t *rsa, const char *path)
{
    unsigned char block[FIRMWARE_HEADER_BLOCK];
    int decoded = 0;
    // A file too short for a whole header block, or one that cannot be read, gets no header lines;
    // the caller still prints the result code after this returns.
    if (file_size(path) < FIRMWARE_HEADER_BLOCK ||
        file_read(path, block, 0, sizeof block) != file_error::none)
        return;
    // Decoding happens in place, so print_header below reads the plain header from the same
    // buffer. It must not run after a failure, when the buffer holds no decoded fields.
    if (!rsa_blocks(1, rsa, block, sizeof block, &decoded)) {
        printf("header:            not decodable with this key\n");
        return;
    }
    print_header(block);
}

} // namespace

int cmd_inspect(int argc, char **argv)
{
    CommandLine cl(kName, kUsage, kHelp);
    cl.path_option("key");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    if (cl.positional().size() != 1)
        return cl.usage_error("expected one container file");
    const std::string &path = cl.positional()[0];

    // These arrays stand outside the if below because n and e may point into them until the key
    // has been built.
    unsigned char modulus[BUILTIN_KEY_MODULUS_SIZE];
    unsigned char exponent[BUILTIN_KEY_EXPONENT_SIZE];
    const unsigned char *n = builtin_key_modulus();
    const unsigned char *e = builtin_key_exponent();
    const std::string *key_path = cl.value("key");
    if (key_path) {
        std::string error;
        if (!public_key_file_bytes(key_path->c_str(), modulus, exponent, &error))
            return cl.fail(error);
        n = modulus;
        e = exponent;
    }

    FirmwareKey key(n, BUILTIN_KEY_MODULUS_SIZE, e, BUILTIN_KEY_EXPONENT_SIZE);
    if (!key.ok())
        return cl.fail("the public key could not be set up");
    // A failed load does not end the command here: the report goes on, so the user sees the file,
    // the key and the reason together.
    const FirmwareImage loaded = firmware_open(path.c_str(), key);
    const int result = loaded.result();

    const int64_t on_disk = file_size(path.c_str());
    if (on_disk >= 0)
        printf("file:              %s (%lld bytes)\n", path.c_str(), static_cast<long long>(on_disk));
    else
        printf("file:              %s (cannot be opened)\n", path.c_str());
    printf("key:               %s\n", key_path ? key_path->c_str() : "built-in");
    if (loaded.ok())
        print_header(loaded.header());
    else
        print_header_of_file(key.record(), path.c_str());
    printf("result:            %d (%s)\n", result, firmware_result_text(result));
    return loaded.ok() ? GXTOOL_OK : GXTOOL_FAILED;
}
