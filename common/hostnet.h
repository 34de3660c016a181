// The host's network adapters and their usable IPv4 addresses, for both programs: the
// addresses flashpost names in its upgrade URLs and nodeprobe offers in its device box.
// Interfaces are plain records, and one seam replaces the system's list, so a test can
// describe a host that is not the one it runs on. Also the dotted text of an address.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

// One interface of the host.
struct NetIface {
    bool valid = false;
    int index = 0;      // the system's interface index (0: none)
    QString name;       // system name, e.g. eth0
    QString human_name; // what the user knows it by
    QNetworkInterface::InterfaceFlags flags;
    struct Entry {
        QHostAddress ip;
        QHostAddress netmask;
    };
    QList<Entry> entries;

    static NetIface from(const QNetworkInterface &iface);
};

// Every interface of this host, in the system's order.
QList<NetIface> system_interfaces();

// What host_interfaces() returns instead of the system's list; null restores the system's.
using InterfaceSource = QList<NetIface> (*)();
void set_interface_source(InterfaceSource source);
// The seam's list when one is set, else system_interfaces().
QList<NetIface> host_interfaces();

// One usable IPv4 address of the host.
struct HostAddr {
    QString name;        // the adapter's system name
    quint32 ip = 0;      // first dotted part most significant
    quint32 netmask = 0; // same form
    int iface_index = 0; // position of the adapter in the interface list
};

// The usable addresses of `ifaces`, in order: interfaces that are valid, named, up,
// running and not loop-back; their IPv4 addresses other than 0.0.0.0. Two addresses on
// one adapter give two records.
QList<HostAddr> scan_host_addresses(const QList<NetIface> &ifaces);

// Where a window learns about its host at start-up.
struct HostSources {
    std::function<QList<NetIface>()> interfaces = host_interfaces;
};

// Dotted IPv4 text of a number whose most significant byte is the first part.
QString ipv4_text(uint32_t address);
std::string ipv4_string(uint32_t address);
