// The Linux lookup of usb_details_of, with the sysfs root apart so that a test can hand it
// a tree of its own: no machine here has a USB serial adapter to ask.
#pragma once

#include "serial_ports.h"

// The USB details of the character device `major`:`minor`, read under `sys_root`
// (normally /sys).
usb_details usb_details_in_sysfs(const std::string &sys_root, unsigned major, unsigned minor);
