// gxtool's subcommands. Each lives in its own cmd_<name>.cpp (the build picks the file up
// by its name); a new command adds its file, its declaration below and one row to the
// table in commands.cpp. A command reads its options with `command_line` (cli.h), which
// needs no QCoreApplication; a command that runs an event loop makes its own from the
// argc and argv it is given.
#pragma once

struct gxtool_command {
    const char *name;
    const char *summary;               // one line for `gxtool --help`
    int (*run)(int argc, char **argv); // argv[0] is the command's name; returns the exit status
};

// The whole program: picks the command named by argv[1] and runs it.
int gxtool_main(int argc, char **argv);

int cmd_keygen(int argc, char **argv);
int cmd_pack(int argc, char **argv);
int cmd_inspect(int argc, char **argv);
int cmd_creds(int argc, char **argv);
int cmd_ports(int argc, char **argv);
int cmd_flash(int argc, char **argv);
int cmd_serve(int argc, char **argv);
int cmd_search(int argc, char **argv);
int cmd_set_ip(int argc, char **argv);
int cmd_local(int argc, char **argv);
