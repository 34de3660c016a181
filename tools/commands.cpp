/*
 * Turns the command line into an exit status: gxtool_main sets where the boot loader's console
 * lines go, answers requests for help and the version, and hands everything else to the function
 * in the matching row of kCommands. Lookup and usage text walk the same table, so a command that
 * can be run is also listed.
 */
#include "commands.h"

#include "cli.h"

#include "console.h"
#include "firmware.h"

#include <cstdio>
#include <cstring>

namespace {

struct GxtoolCommand {
    const char *name;
    const char *summary;
    int (*run)(int argc, char **argv);
};

// The rows name the function second but GxtoolCommand holds it last, so the macro swaps the two.
#define GXTOOL_COMMAND_ROW(name, function, summary) {name, summary, function},
const GxtoolCommand kCommands[] = {GXTOOL_COMMANDS(GXTOOL_COMMAND_ROW)};
#undef GXTOOL_COMMAND_ROW

void print_usage(FILE *out)
{
    fprintf(out, "usage: gxtool <command> [options] [arguments]\n\ncommands:\n");
    for (const GxtoolCommand &c : kCommands)
        fprintf(out, "  %-9s %s\n", c.name, c.summary);
    fprintf(out, "\n'gxtool <command> --help' describes a command. Exit status: 0 done, "
                 "1 failed, 2 wrong command line.\n");
}

const GxtoolCommand *find_command(const char *name)
{
    for (const GxtoolCommand &c : kCommands)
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
        if (const GxtoolCommand *c = find_command(argv[2])) {
            char help[] = "--help";
            char *args[] = {argv[2], help, nullptr};
            return c->run(2, args);
        }
        // An unknown name after `help` goes on to the lookup below, which fails again and reports
        // that name instead of `help`.
        first = argv[2];
    } else if (strcmp(first, "-h") == 0 || strcmp(first, "--help") == 0 || strcmp(first, "help") == 0) {
        print_usage(stdout);
        return GXTOOL_OK;
    } else if (strcmp(first, "--version") == 0) {
        printf("gxtool (mirelo) %s\n", MIRELO_VERSION);
        return GXTOOL_OK;
    }
    const GxtoolCommand *c = find_command(first);
    if (!c) {
        fprintf(stderr, "gxtool: unknown command '%s'\n", first);
        print_usage(stderr);
        return GXTOOL_USAGE;
    }
    // Shifted by one so the command finds its own name in argv[0]: `gxtool ports x` arrives as
    // argc 2 with "ports" and "x".
    return c->run(argc - 1, argv + 1);
}
