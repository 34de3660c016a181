/*
 * Formats devices and their parameter blocks as a table, as JSON and as address clash warnings,
 * and reads dotted addresses back into numbers. Table and JSON share the same field formatters but
 * each lists the fields itself, so a new field has to be added to both. For changes to a block the
 * order is fixed: declare_ipv4_options before the command line is parsed, read_ipv4_options after
 * it, then ipv4_changes::apply on the block.
 */
#include "device_report.h"

#include "cli.h"
#include "device_text.h"
#include "deviceparam.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

// read_ipv4_options pairs these names with the members of ipv4_changes by index, so a change of
// order here must be made there too, or one option's value lands in another field.
const char *const kIpv4OptionNames[4] = {"ip", "netmask", "gateway", "dns"};

namespace {

constexpr size_t kColumns = 10;
using row = std::array<std::string, kColumns>;

// A command-line tool speaks no other language: the untranslated name.
std::string model_text(uint32_t model)
{
    const char *name = model_designation(model);
    return name ? name : "Unknown Model";
}

// The cells must stand in the order of the header row in device_table. A std::array takes too few
// values without an error and leaves the last cells empty, so a forgotten field would only show in
// the output.
row device_row(const reported_device &d)
{
    const gx_param &p = d.param;
    return {d.address,
            std::to_string(p.sn),
            model_text(p.model),
            sw_version_string(p.sw_ver),
            hw_version_string(p.hw_ver),
            ipv4_string(p.ip),
            ipv4_string(p.netmask),
            ipv4_string(p.gateway),
            ipv4_string(p.dns),
            d.adapter};
}

// A JSON string literal of UTF-8 text: quotes, backslashes and control characters
// escaped, and what else a terminal would act on (an address can be a name the device
// chose); everything else as it is.
std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return terminal_safe_json(out + "\"");
}

} // namespace

std::string device_table(const std::vector<reported_device> &devices)
{
    if (devices.empty())
        return {};
    const bool adapters = std::any_of(devices.begin(), devices.end(),
                                      [](const reported_device &d) { return !d.adapter.empty(); });
    // The adapter is the last column, so leaving it out is just a smaller count. One device with
    // an adapter is enough to show the column for all of them.
    const size_t columns = adapters ? kColumns : kColumns - 1;
    std::vector<row> rows{
        {"ADDRESS", "SERIAL", "MODEL", "SOFTWARE", "HARDWARE", "IP", "NETMASK", "GATEWAY", "DNS", "ADAPTER"}};
    for (const reported_device &d : devices)
        rows.push_back(device_row(d));
    std::array<size_t, kColumns> width{};
    for (const row &r : rows)
        for (size_t c = 0; c < columns; ++c)
            width[c] = std::max(width[c], r[c].size());
    std::string out;
    for (const row &r : rows) {
        std::string line;
        for (size_t c = 0; c < columns; ++c) {
            line += r[c];
            if (c + 1 < columns)
                line.append(width[c] - r[c].size() + 2, ' ');
        }
        out += line + '\n';
    }
    return out;
}

std::string device_json_object(const reported_device &device)
{
    const gx_param &p = device.param;
    std::string out;
    out.reserve(300);
    out += "{\"address\": " + json_string(device.address);
    out += ", \"sn\": " + std::to_string(p.sn);
    out += ", \"model\": " + std::to_string(p.model);
    out += ", \"model_name\": " + json_string(model_text(p.model));
    // From here each piece closes the quote that the piece before it opened, so a field put in
    // between has to keep that up. These values skip json_string, so their formatters must return
    // text that needs no escaping.
    out += ", \"sw_ver\": \"" + sw_version_string(p.sw_ver);
    out += "\", \"hw_ver\": \"" + hw_version_string(p.hw_ver);
    out += "\", \"ip\": \"" + ipv4_string(p.ip);
    out += "\", \"netmask\": \"" + ipv4_string(p.netmask);
    out += "\", \"gateway\": \"" + ipv4_string(p.gateway);
    out += "\", \"dns\": \"" + ipv4_string(p.dns) + "\"";
    if (!device.adapter.empty())
        out += ", \"adapter\": " + json_string(device.adapter);
    return out + "}";
}

std::string json_array(const std::vector<std::string> &objects)
{
    if (objects.empty())
        return "[]\n";
    // Room for the brackets with their line ends (4), and per object for the indent and the comma
    // with its line end (4). Two objects of 10 bytes reserve 32 and use 31, as the last has no
    // comma.
    size_t size = 4;
    for (const std::string &o : objects)
        size += o.size() + 4;
    std::string out;
    out.reserve(size);
    out += "[\n";
    for (size_t i = 0; i < objects.size(); ++i) {
        out += "  ";
        out += objects[i];
        out += i + 1 < objects.size() ? ",\n" : "\n";
    }
    out += "]\n";
    return out;
}

std::string device_json(const std::vector<reported_device> &devices)
{
    std::vector<std::string> objects;
    objects.reserve(devices.size());
    for (const reported_device &d : devices)
        objects.push_back(device_json_object(d));
    return json_array(objects);
}

std::vector<std::string> address_clash_warnings(const std::vector<reported_device> &devices)
{
    // Holds pointers into `devices`, which stays unchanged during the call. The map sorts the
    // warnings by address number, and devices sharing an address keep their input order.
    std::map<uint32_t, std::vector<const reported_device *>> by_address;
    for (const reported_device &d : devices)
        by_address[d.param.ip].push_back(&d);
    std::vector<std::string> warnings;
    for (const auto &[address, sharing] : by_address) {
        if (sharing.size() < 2)
            continue;
        std::string names;
        for (const reported_device *d : sharing) {
            names += (names.empty() ? "" : ", ") + std::string("sn ") + std::to_string(d->param.sn) +
                     " (answering from " + d->address;
            if (!d->adapter.empty())
                names += " on " + d->adapter;
            names += ")";
        }
        warnings.push_back("warning: " + std::to_string(sharing.size()) + " devices report the address " +
                           ipv4_string(address) + ": " + names);
    }
    return warnings;
}

std::optional<uint32_t> dotted_ipv4(const std::string &text)
{
    uint32_t number = 0;
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
        const size_t start = at;
        unsigned value = 0;
        // Stopping after three digits keeps the value at 999 or less, so it cannot overflow. A
        // fourth digit stays unread and fails the test for a dot or the one for the end of the
        // text.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
            value = value * 10 + unsigned(text[at++] - '0');
        if (at == start || value > 255)
            return std::nullopt;
        number = (number << 8) | value;
    }
    if (at != text.size())
        return std::nullopt;
    return number;
}

void ipv4_changes::apply(gx_param &param) const
{
    if (ip)
        param.ip = *ip;
    if (netmask)
        param.netmask = *netmask;
    if (gateway)
        param.gateway = *gateway;
    if (dns)
        param.dns = *dns;
}

void declare_ipv4_options(CommandLine &cl)
{
    for (const char *name : kIpv4OptionNames)
        cl.value_option(name);
}

std::optional<int> read_ipv4_options(const CommandLine &cl, ipv4_changes *out)
{
    std::optional<uint32_t> *fields[4] = {&out->ip, &out->netmask, &out->gateway, &out->dns};
    for (int i = 0; i < 4; ++i) {
        const std::string *given = cl.value(kIpv4OptionNames[i]);
        if (!given)
            continue;
        *fields[i] = dotted_ipv4(*given);
        // Returns at the first bad value with the earlier fields already set in `out`, so a caller
        // that gets a status back must not apply it.
        if (!*fields[i])
            return cl.usage_error(std::string("--") + kIpv4OptionNames[i] + " '" + *given +
                                  "' is not a dotted IPv4 address (four numbers 0-255, e.g. 192.168.1.20)");
    }
    return std::nullopt;
}
