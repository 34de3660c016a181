/*
 * Lists the serial ports Qt finds as text, one line per port, and adds a hint on gaining access to
 * those this user may not open. available_serial_ports() gathers plain records, and
 * format_port_listing() turns them into lines, asking the `access` function it is handed about
 * each port. Denied ports are sorted on the way into groups to join, groups still pending and
 * ports no group opens, and access_hint() makes one line of these. The port lines go to `out`; the
 * hint, or the word that there are no ports, goes to `err`.
 */
#include "serial_ports.h"

#include "device_text.h"

#include <QSerialPortInfo>

#include <algorithm>
#include <cstdio>

namespace {

std::string usb_ids(uint16_t vendor, uint16_t product)
{
    // Two ids of four hex digits, the colon and the ending null fill exactly 10 bytes; 0x12 and
    // 0xabc give "0012:0abc".
    char ids[10];
    snprintf(ids, sizeof ids, "%04x:%04x", unsigned(vendor), unsigned(product));
    return ids;
}

void add_once(std::vector<std::string> *list, const std::string &item)
{
    // Several denied ports often share a group, which the hint should name once; first-seen order
    // is kept.
    if (std::find(list->begin(), list->end(), item) == list->end())
        list->push_back(item);
}

// "a", "a and b", "a, b and c"
std::string joined(const std::vector<std::string> &items, const char *last_separator)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += i + 1 == items.size() ? last_separator : ", ";
        text += items[i];
    }
    return text;
}

std::string access_hint(const std::vector<std::string> &to_join, const std::vector<std::string> &pending,
                        const std::vector<std::string> &ungrouped)
{
    std::vector<std::string> parts;
    // Pending groups are mentioned only when there is none to join: the advice to join already
    // ends in a new login, which brings those in too.
    if (!to_join.empty()) {
        std::string list;
        for (const std::string &g : to_join)
            list += (list.empty() ? "" : ",") + g;
        parts.push_back(
            std::string(to_join.size() == 1 ? "add yourself to group " : "add yourself to groups ") +
            joined(to_join, " and ") + " (sudo usermod -aG " + list + " $USER), then log out and in again");
    } else if (!pending.empty()) {
        // The account already has the group; a login takes its groups when it starts.
        parts.push_back(std::string("your account is in group") + (pending.size() == 1 ? " " : "s ") +
                        joined(pending, " and ") + " but this login is not yet: log out and in again");
    }
    if (!ungrouped.empty())
        parts.push_back("no group may read and write " + joined(ungrouped, " and ") +
                        "; an administrator can grant access (a udev rule that sets its group or mode)");
    return parts.empty() ? std::string() : "hint: " + joined(parts, "; ") + "\n";
}

} // namespace

std::vector<serial_port_record> available_serial_ports()
{
    std::vector<serial_port_record> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        serial_port_record port;
        port.location = info.systemLocation().toStdString();
        port.description = info.description().toStdString();
        port.manufacturer = info.manufacturer().toStdString();
        // An id the port lacks stays unset, so it is not shown as 0000.
        if (info.hasVendorIdentifier())
            port.vendor_id = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            port.product_id = info.productIdentifier();
        ports.push_back(port);
    }
    return ports;
}

port_listing format_port_listing(const std::vector<serial_port_record> &ports,
                                 const std::function<port_access(const std::string &)> &access)
{
    port_listing listing;
    if (ports.empty()) {
        listing.err = "no serial ports found\n";
        return listing;
    }
    // Descriptions and maker names are strings a USB device reports about itself.
    size_t width = 0;
    // Measured on the text as shown, which may differ in length from the raw location. The resize
    // below therefore only pads and never cuts a name.
    for (const serial_port_record &port : ports)
        width = std::max(width, shown_device_text(port.location).size());

    std::vector<std::string> to_join, pending, ungrouped;
    for (const serial_port_record &port : ports) {
        std::vector<std::string> details;
        for (const std::string *text : {&port.description, &port.manufacturer})
            if (!text->empty())
                details.push_back(shown_device_text(*text));
        if (port.vendor_id && port.product_id)
            details.push_back(usb_ids(*port.vendor_id, *port.product_id));
        std::string line = shown_device_text(port.location);
        line.resize(width, ' ');
        line += "  " + (details.empty() ? std::string("no details known") : joined(details, ", "));

        const port_access a = access(port.location);
        if (a.denied) {
            line += "; no read/write access for this user";
            // Denied without a group means joining one would not help, so the hint names the port
            // itself.
            if (a.group.empty())
                add_once(&ungrouped, shown_device_text(port.location));
            else
                add_once(a.group_pending ? &pending : &to_join, a.group);
        }
        listing.out += line + "\n";
    }
    // Empty when no port was denied.
    listing.err = access_hint(to_join, pending, ungrouped);
    return listing;
}
