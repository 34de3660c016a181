// How gxtool shows devices and their parameter blocks, for `search` (devices found on a
// network) and `local` (one device on a serial port or USB HID), and how it reads the
// dotted IPv4 addresses given for `set-ip` and `local write`. The texts of each field are
// the window's own (model names, version forms).
#pragma once

#include "gx.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct reported_device {
    std::string address; // the sender's dotted address, or the port or HID serial number
    gx_param param{};
    std::string adapter = {}; // the network adapter it answered on, for a search of every adapter
};

// An aligned table with a header line: address, serial, model, software and hardware
// version, IP, netmask, gateway, DNS, and the adapter when the devices carry one. Nothing
// at all for no devices.
std::string device_table(const std::vector<reported_device> &devices);

// One JSON array, one object per device, ending in a newline: "address", "sn", "model"
// (the index), "model_name", "sw_ver", "hw_ver", "ip", "netmask", "gateway", "dns", and
// "adapter" when the device carries one.
std::string device_json(const std::vector<reported_device> &devices);
// The same in two steps, for a caller that formats each device as it arrives: one object
// (no newline), and the array of such objects.
std::string device_json_object(const reported_device &device);
std::string json_array(const std::vector<std::string> &objects);

// One warning line (no line end) per IPv4 address that more than one device reports as
// its own, naming the devices: the commonest fault when commissioning a network.
std::vector<std::string> address_clash_warnings(const std::vector<reported_device> &devices);

// A strictly dotted IPv4 address: four decimal parts 0-255, nothing else (no shortened,
// octal or hexadecimal forms, no spaces). The number has the first part most significant.
std::optional<uint32_t> dotted_ipv4(const std::string &text);

// The IPv4 settings options shared by the commands that write a block: --ip, --netmask,
// --gateway, --dns. Each given value replaces that field.
struct ipv4_changes {
    std::optional<uint32_t> ip, netmask, gateway, dns;
    bool any() const { return ip || netmask || gateway || dns; }
    void apply(gx_param &param) const;
};
extern const char *const kIpv4OptionNames[4]; // "ip", "netmask", "gateway", "dns"

class CommandLine;
// Declares the four options on `cl`.
void declare_ipv4_options(CommandLine &cl);
// Reads them after parsing. A value that is not a dotted IPv4 address is reported as a
// usage error and its status returned; nothing is returned when all are valid.
std::optional<int> read_ipv4_options(const CommandLine &cl, ipv4_changes *out);
