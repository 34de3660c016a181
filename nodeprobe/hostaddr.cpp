/*
 * Copies Qt's interface data into plain records, then filters those records down to usable IPv4
 * addresses. The filter works only on the list it is given, so it runs equally on made-up
 * adapters.
 */
#include "hostaddr.h"

NetIface NetIface::from(const QNetworkInterface &iface)
{
    NetIface n;
    n.valid = iface.isValid();
    n.index = iface.index();
    n.name = iface.name();
    n.human_name = iface.humanReadableName();
    n.flags = iface.flags();
    // IPv6 entries are kept here too; scan_host_addresses sorts them out.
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

QList<HostAddr> scan_host_addresses(const QList<NetIface> &ifaces)
{
    QList<HostAddr> out;
    for (int i = 0; i < ifaces.size(); ++i) {
        const NetIface &iface = ifaces.at(i);
        const auto f = iface.flags;
        if (!iface.valid || f.testFlag(QNetworkInterface::IsLoopBack) ||
            !f.testFlag(QNetworkInterface::IsUp) || !f.testFlag(QNetworkInterface::IsRunning))
            continue;
        for (const NetIface::Entry &e : iface.entries) {
            if (e.ip.protocol() != QAbstractSocket::IPv4Protocol || e.ip.toIPv4Address() == 0)
                continue;
            HostAddr h;
            h.name = iface.name;
            h.ip = e.ip.toIPv4Address();
            h.netmask = e.netmask.toIPv4Address();
            // The position in `ifaces`, not the system's index. Skipped adapters still count: with
            // loop-back first and eth0 second, eth0's addresses carry 1.
            h.iface_index = i;
            out.append(h);
        }
    }
    return out;
}
