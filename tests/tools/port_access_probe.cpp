// Prints what check_port_access says about each path given, one line each:
// "<denied 0|1> <pending 0|1> <group or ->". The port tests run it as other users.
#include "serial_ports.h"

#include <cstdio>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const port_access a = check_port_access(argv[i]);
        printf("%d %d %s\n", int(a.denied), int(a.group_pending), a.group.empty() ? "-" : a.group.c_str());
    }
    return 0;
}
