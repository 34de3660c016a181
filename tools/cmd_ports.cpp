// gxtool ports: the serial ports this computer has, and which of them this user may open.
#include "cli.h"
#include "commands.h"
#include "serial_ports.h"

#include <cstdio>

namespace {

const char kName[] = "ports";
const char kUsage[] = "usage: gxtool ports";

const char kHelp[] =
    "\n"
    "Lists the serial ports this computer has, one a line: the device to open, then its\n"
    "description, maker and USB vendor:product (hexadecimal) where the system knows them.\n"
    "Pseudo-terminals are not listed.\n"
    "\n"
    "Where a port's permissions refuse this user reading and writing, its line says so and a\n"
    "closing hint on standard error names the group that gives access (on Debian usually\n"
    "dialout). Exit status 0, also when there are no ports.\n";

} // namespace

int cmd_ports(int argc, char **argv)
{
    CommandLine cl(kName, kUsage, kHelp);
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    if (!cl.positional().empty())
        return cl.usage_error("takes no arguments");
    const port_listing listing = format_port_listing(available_serial_ports(), check_port_access);
    fputs(listing.out.c_str(), stdout);
    fflush(stdout); // the hint follows the list also when both streams go to one file
    fputs(listing.err.c_str(), stderr);
    return GXTOOL_OK;
}
