/*
 * Makes an RSA key pair, turns both halves into PEM text in memory, and only then writes the two
 * files. Each step runs only if the ones before it worked, and all of them report through one
 * error string, so no file is touched until both texts are complete.
 */
#include "cli.h"
#include "commands.h"
#include "keys.h"

#include <cstdio>

namespace {

const char kName[] = "keygen";
const char kUsage[] = "usage: gxtool keygen [--force] <private.pem> <public.pem>";

const char kHelp[] =
    "\n"
    "Makes a new RSA-2048 key pair (public exponent 65537) for signing firmware containers.\n"
    "The private key is written unencrypted (PKCS#8 PEM) with mode 0600: keep it offline\n"
    "and never commit it. The public key (PEM) is what flashpost is built with:\n"
    "  cmake -DFLASHPOST_PUBLIC_KEY=<public.pem> ...\n"
    "\n"
    "  --force   replace files that already exist (otherwise they are left alone)\n";

} // namespace

int cmd_keygen(int argc, char **argv)
{
    CommandLine cl(kName, kUsage, kHelp);
    cl.flag("force");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    if (cl.positional().size() != 2)
        return cl.usage_error("expected two file names");
    const std::string &private_path = cl.positional()[0];
    const std::string &public_path = cl.positional()[1];
    // With one name for both, the public key would be written over the private key just saved when
    // --force is given.
    if (private_path == public_path)
        return cl.usage_error("the two keys need two different files");

    const bool force = cl.has("force");
    // Both names are checked first, so a refused run writes neither file.
    if (!force) {
        for (const std::string *path : {&private_path, &public_path}) {
            if (FILE *f = fopen(path->c_str(), "rb")) {
                fclose(f);
                return cl.fail(*path + ": already exists (use --force to replace it)");
            }
        }
    }

    std::string error;
    pkey_ptr key = generate_rsa_key(&error);
    SecretBytes private_text;
    std::string public_text;
    // The order matters: a null key stops the chain before key.get() is used, and error then holds
    // the text of the step that failed.
    if (!key || !private_key_pem(key.get(), &private_text, &error) ||
        !public_key_pem(key.get(), &public_text, &error))
        return cl.fail(error);

    // The private key goes first, readable and writable by its owner only; if that write fails,
    // the public file is not written.
    if (!write_file(private_path, private_text.constData(), size_t(private_text.size()), 0600, force,
                    &error) ||
        !write_file(public_path, public_text.data(), public_text.size(), 0644, force, &error))
        return cl.fail(error);
    printf("private key: %s (mode 0600, keep it secret)\npublic key:  %s\n", private_path.c_str(),
           public_path.c_str());
    return GXTOOL_OK;
}
