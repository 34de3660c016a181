/*
 * Passes the arguments to gxtool_main and exits with its status.
 */
#include "commands.h"

int main(int argc, char **argv) { return gxtool_main(argc, argv); }
