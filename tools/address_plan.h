// The address plan of `set-ip --plan FILE.csv`: a spreadsheet of the plant's devices,
// exported as CSV, that gives each serial number its IPv4 settings. Reading it does no
// I/O, so the command can report every mistake of the file before it touches a device.
//
// The file as spreadsheet programs write it: an optional UTF-8 byte-order mark; LF, CRLF
// or lone CR line ends; a header line naming the columns sn, ip, netmask, gateway and dns
// in any order and letter case (only sn is required); fields quoted with double quotes
// where they must be, a doubled quote standing for one. Lines whose first non-blank
// character is # are comments; lines of nothing but commas and blanks are skipped.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PlannedDevice {
    int line = 0;                                      // 1-based line of the file where the row starts
    uint32_t sn = 0;                                   // serial number, 0..4294967295
    std::optional<uint32_t> ip, netmask, gateway, dns; // empty field: keep the device's value
};

struct PlanError {
    int line = 0; // line 0: the file as a whole
    std::string text;
};

struct AddressPlan {
    // The rows read without fault, in file order.
    std::vector<PlannedDevice> devices;
    // Every error found, in line order; the plan is usable only when there is none.
    std::vector<PlanError> errors;
};

// Reads the whole file. Every row is checked: the serial number (a whole decimal number),
// each address (strictly dotted IPv4), the netmask (ones, then zeros), the gateway (inside
// the subnet of the row's ip and netmask, when the row gives all three), and no serial
// number or ip planned twice (reported at the later line).
AddressPlan read_address_plan(const QByteArray &contents);

// "line N: text" (or just text for line 0), one per error, for the command to print.
std::string plan_error_line(const PlanError &error);
