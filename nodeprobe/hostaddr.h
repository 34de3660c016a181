// The host's network adapters as the window sees them, and the IPv4 addresses it offers
// in its device box. Interfaces are plain records so a test can describe a host that is
// not the one it runs on.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QString>

#include <functional>

// One interface of the host.
struct NetIface {
    bool valid = false;
    int index = 0;          // the system's interface index (0: none)
    QString name;           // system name, e.g. eth0
    QString human_name;     // what the user knows it by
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

// One usable IPv4 address of the host.
struct HostAddr {
    QString name;        // the adapter's system name
    quint32 ip = 0;      // first dotted part most significant
    quint32 netmask = 0; // same form
    int iface_index = 0; // position of the adapter in the interface list
};

// The usable addresses of `ifaces`, in order: interfaces that are valid, up, running and
// not loop-back; their IPv4 addresses other than 0.0.0.0. Two addresses on one adapter
// give two records.
QList<HostAddr> scan_host_addresses(const QList<NetIface> &ifaces);

// Where the window learns about its host at start-up. Local devices come from the device
// library (gx_init / gx_dev_list), which tests replace at link time.
struct HostSources {
    std::function<QList<NetIface>()> interfaces = system_interfaces;
};
