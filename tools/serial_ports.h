// The serial ports this computer has, and whether this user may open them: what
// `gxtool ports` shows. Gathering, the access check and the formatting are apart so the
// formatting can be fed made-up ports and access answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct serial_port_record {
    std::string location;     // what opens it: /dev/ttyUSB0 (UTF-8)
    std::string description;  // empty when unknown
    std::string manufacturer; // empty when unknown
    std::optional<uint16_t> vendor_id;
    std::optional<uint16_t> product_id;
};

// Whether the user running the tool may open a port for reading and writing.
struct port_access {
    bool denied = false;        // known to be refused; false also where it cannot be told
    std::string group;          // when denied: a group (not root's) whose members may read and
                                // write it; empty when none
    bool group_pending = false; // the user's account is in `group` but this login is not yet
};

// The ports Qt finds, in its order. Pseudo-terminals are not among them.
std::vector<serial_port_record> available_serial_ports();

// The USB device a serial port belongs to, as far as the system describes it.
struct usb_details {
    std::optional<std::string> serial;
    std::optional<uint16_t> vendor_id;
    std::optional<uint16_t> product_id;
};

// Asks about the one port `device` (a device node, links already resolved). Nothing is known
// of a port that is not on USB, or that is gone. Listing every port to find one costs tens of
// milliseconds of the system's device database on every board a station starts; on Linux this
// reads the few attributes of that one device instead.
usb_details usb_details_of(const std::string &device);

// Asks the system about one port. Where there are no such permissions (not a POSIX system)
// it says nothing is denied.
port_access check_port_access(const std::string &location);

struct port_listing {
    std::string out; // one line per port
    std::string err; // "no serial ports found", or a closing hint when some port is denied
};

// The listing for `ports`, asking `access` about each one.
port_listing format_port_listing(const std::vector<serial_port_record> &ports,
                                 const std::function<port_access(const std::string &)> &access);
