#include "commands.h"

#include "cli.h"

#include "console.h"
#include "firmware.h"

#include <cstdio>
#include <cstring>

namespace {

const gxtool_command kCommands[] = {
    {"keygen", "make a new RSA-2048 key pair for signing containers", cmd_keygen},
    {"pack", "pack a firmware image into a signed .gxf container", cmd_pack},
    {"inspect", "open a .gxf container as flashpost does and show its header", cmd_inspect},
    {"creds", "make flashpost's OTA settings file (certificate, key, user, password)", cmd_creds},
    {"ports", "list the serial ports, marking those this user may not open", cmd_ports},
    {"flash", "upgrade a device through its serial boot loader (the Upgrade button)", cmd_flash},
    {"serve", "serve a .gxf container to devices over HTTPS (the OTA tab, without a window)", cmd_serve},
    {"search", "list the devices on a network that answer a multicast search", cmd_search},
    {"set-ip", "give a device on a network new IPv4 settings, found by its serial number", cmd_set_ip},
    {"local", "list, read and write devices on serial ports and USB HID", cmd_local},
};

void print_usage(FILE *out)
{
    fprintf(out, "usage: gxtool <command> [options] [arguments]\n\ncommands:\n");
    for (const gxtool_command &c : kCommands)
        fprintf(out, "  %-9s %s\n", c.name, c.summary);
    fprintf(out, "\n'gxtool <command> --help' describes a command. Exit status: 0 done, "
                 "1 failed, 2 wrong command line.\n");
}

const gxtool_command *find_command(const char *name)
{
    for (const gxtool_command &c : kCommands)
        if (strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

} // namespace

int gxtool_main(int argc, char **argv)
{
    // The loader's console lines go where flashpost's go (standard output, unless a
    // command moves them), so a user sees the same words from both.
    firmware_set_console(console_loader_line);
    if (argc < 2) {
        print_usage(stderr);
        return GXTOOL_USAGE;
    }
    const char *first = argv[1];
    if (strcmp(first, "help") == 0 && argc >= 3) {
        if (const gxtool_command *c = find_command(argv[2])) {
            char help[] = "--help";
            char *args[] = {argv[2], help, nullptr};
            return c->run(2, args);
        }
        first = argv[2];
    } else if (strcmp(first, "-h") == 0 || strcmp(first, "--help") == 0 || strcmp(first, "help") == 0) {
        print_usage(stdout);
        return GXTOOL_OK;
    } else if (strcmp(first, "--version") == 0) {
        printf("gxtool (mirelo) %s\n", MIRELO_VERSION);
        return GXTOOL_OK;
    }
    const gxtool_command *c = find_command(first);
    if (!c) {
        fprintf(stderr, "gxtool: unknown command '%s'\n", first);
        print_usage(stderr);
        return GXTOOL_USAGE;
    }
    return c->run(argc - 1, argv + 1);
}
