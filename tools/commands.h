// gxtool's commands, in one table: each row of GXTOOL_COMMANDS is a command's name, the
// function that runs it and its one line for `gxtool --help`. A new command is its
// cmd_<name>.cpp (the build picks the file up by its name) and one row here: the
// declarations below, the dispatch and the help listing all come from the rows. A command
// reads its options with `CommandLine` (cli.h), which needs no QCoreApplication; one that
// runs an event loop makes its own from the argc and argv it is given.
#pragma once

// X(name, function, summary). The function gets argv[0] as the command's name and
// returns the exit status.
#define GXTOOL_COMMANDS(X) \
    X("keygen", cmd_keygen, "make a new RSA-2048 key pair for signing containers") \
    X("pack", cmd_pack, "pack a firmware image into a signed .gxf container") \
    X("inspect", cmd_inspect, "open a .gxf container as flashpost does and show its header") \
    X("creds", cmd_creds, "make flashpost's OTA settings file (certificate, key, user, password)") \
    X("ports", cmd_ports, "list the serial ports, marking those this user may not open") \
    X("flash", cmd_flash, "upgrade a device through its serial boot loader (the Upgrade button)") \
    X("serve", cmd_serve, "serve a .gxf container to devices over HTTPS (the OTA tab, without a window)") \
    X("search", cmd_search, "list the devices on a network that answer a multicast search") \
    X("set-ip", cmd_set_ip, "give a device on a network new IPv4 settings, found by its serial number") \
    X("local", cmd_local, "list, read and write devices on serial ports and USB HID")

#define GXTOOL_DECLARE_COMMAND(name, function, summary) int function(int argc, char **argv);
GXTOOL_COMMANDS(GXTOOL_DECLARE_COMMAND)
#undef GXTOOL_DECLARE_COMMAND

// The whole program: picks the command named by argv[1] and runs it.
int gxtool_main(int argc, char **argv);
