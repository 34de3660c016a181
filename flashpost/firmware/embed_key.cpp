// Build-time helper: writes a C++ header holding the modulus and exponent of the public key
// the firmware library compiles in.
//   firmware_embed_key <public.pem> <out.h>
#include "keyfile.h"

#include <cstdio>
#include <string>

static void put_bytes(FILE *out, const char *name, const unsigned char *bytes, int count)
{
    fprintf(out, "static const unsigned char %s[%d] = {", name, count);
    for (int i = 0; i < count; ++i)
        fprintf(out, "%s0x%02x,", i % 12 == 0 ? "\n    " : " ", bytes[i]);
    fprintf(out, "\n};\n");
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: firmware_embed_key <public.pem> <out.h>\n");
        return 2;
    }
    unsigned char modulus[256];
    unsigned char exponent[3];
    std::string error;
    if (!public_key_file_bytes(argv[1], modulus, exponent, &error)) {
        fprintf(stderr, "firmware_embed_key: %s\n", error.c_str());
        return 1;
    }

    // Written beside the target and renamed, so an interrupted build never leaves a
    // half-written header that looks up to date.
    const std::string tmp = std::string(argv[2]) + ".tmp";
    FILE *out = fopen(tmp.c_str(), "w");
    if (!out) {
        perror(tmp.c_str());
        return 1;
    }
    fprintf(out, "// Generated from %s by firmware_embed_key; do not edit.\n#pragma once\n\n", argv[1]);
    put_bytes(out, "k_builtin_modulus", modulus, 256);
    put_bytes(out, "k_builtin_exponent", exponent, 3);
    if (fclose(out) != 0 || rename(tmp.c_str(), argv[2]) != 0) {
        perror(argv[2]);
        remove(tmp.c_str());
        return 1;
    }
    return 0;
}
