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

// How many errors a plan keeps to show: a wrong file (another table, a log) can hold
// millions, and each would cost memory and a line of output without telling more.
constexpr size_t kPlanErrorsKept = 100;

struct AddressPlan {
    // The rows read without fault, in file order.
    std::vector<PlannedDevice> devices;
    // The first kPlanErrorsKept errors found, in line order; the plan is usable only when
    // there is none.
    std::vector<PlanError> errors;
    // Every error found, those kept and those beyond.
    size_t error_count = 0;
};

// Reads the whole file. Every row is checked: the serial number (a whole decimal number),
// each address (strictly dotted IPv4), the netmask (ones, then zeros), the settings as far
// as the row shows them (settings_faults), and no serial number or ip planned twice
// (reported at the later line).
AddressPlan read_address_plan(const QByteArray &contents);

// "line N: text" (or just text for line 0), one per error, for the command to print.
std::string plan_error_line(const PlanError &error);

// IPv4 settings as a device would hold them. A value is absent where it is not known: a
// row that leaves the field to the device.
struct Ipv4Settings {
    std::optional<uint32_t> ip, netmask, gateway, dns;
};

// One thing wrong with settings: the field, its value, and why, worded to follow the
// field's name and value ("is outside 10.0.1.0/24, the subnet of ip 10.0.1.5 and netmask
// 255.255.255.0").
struct SettingsFault {
    enum Field { Ip, Netmask, Gateway, Dns } field;
    uint32_t value = 0;
    std::string why;
};

const char *settings_field_name(SettingsFault::Field field);

// What the known values show to be wrong, in field order: an ip that no host can have
// (0.0.0.0/8, 127.0.0.0/8, multicast, reserved, the broadcast address) or that is its
// subnet's network or broadcast address; a gateway or DNS server of the same kinds; a
// gateway outside the subnet. A gateway or DNS server of 0.0.0.0 means none: that is wrong
// only where `had`, what the device holds now, gives it one.
std::vector<SettingsFault> settings_faults(const Ipv4Settings &settings, const Ipv4Settings &had = {});
