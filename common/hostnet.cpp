/*
 * Copies the system's network interfaces into plain records, filters such records down to usable
 * IPv4 addresses and formats addresses as dotted text. host_interfaces picks its source at each
 * call, so a replacement affects only later calls. The scan works on the list it is given and
 * never queries the system itself.
 */
#include "hostnet.h"

#include <charconv>

namespace {

// A plain pointer without locking: set it before other threads call host_interfaces.
InterfaceSource g_source = nullptr;

} // namespace

NetIface NetIface::from(const QNetworkInterface &iface)
{
    NetIface n;
    n.valid = iface.isValid();
    n.index = iface.index();
    n.name = iface.name();
    n.human_name = iface.humanReadableName();
    n.flags = iface.flags();
    for (const QNetworkAddressEntry &e : iface.addressEntries())
        n.entries.append({e.ip(), e.netmask()});
    return n;
}

QList<NetIface> system_interfaces()
{
    QList<NetIface> out;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces())
        out.append(NetIface::from(iface));
    return out;
}

void set_interface_source(InterfaceSource source) { g_source = source; }

QList<NetIface> host_interfaces() { return g_source ? g_source() : system_interfaces(); }

QList<HostAddr> scan_host_addresses(const QList<NetIface> &ifaces)
{
    QList<HostAddr> out;
    for (int i = 0; i < ifaces.size(); ++i) {
        const NetIface &iface = ifaces.at(i);
        const auto f = iface.flags;
        if (!iface.valid || iface.name.isEmpty() || f.testFlag(QNetworkInterface::IsLoopBack) ||
            !f.testFlag(QNetworkInterface::IsUp) || !f.testFlag(QNetworkInterface::IsRunning))
            continue;
        for (const NetIface::Entry &e : iface.entries) {
            if (e.ip.protocol() != QAbstractSocket::IPv4Protocol || e.ip.toIPv4Address() == 0)
                continue;
            HostAddr h;
            h.name = iface.name;
            h.ip = e.ip.toIPv4Address();
            h.netmask = e.netmask.toIPv4Address();
            // Position in `ifaces`, with skipped adapters counted, so it can index that same list;
            // it is not NetIface::index.
            h.iface_index = i;
            out.append(h);
        }
    }
    return out;
}

std::string ipv4_string(uint32_t a)
{
    // Digits without the locale or a format string: this runs for every answer of a
    // network of a thousand devices.
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char digits[3];
        const auto end = std::to_chars(digits, digits + sizeof digits, (a >> shift) & 0xFF).ptr;
        text.append(digits, end);
        if (shift > 0)
            text += '.';
    }
    return text;
}

QString ipv4_text(uint32_t address) { return QString::fromLatin1(ipv4_string(address).c_str()); }
