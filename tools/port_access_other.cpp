// Systems without POSIX permissions on serial ports (Windows): there a port that will not
// open is in use, not forbidden, and opening it says so.
#include "serial_ports.h"

port_access check_port_access(const std::string &) { return port_access(); }
