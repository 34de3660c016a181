// The host's IPv4 addresses and the upgrade URLs a device is given.
#pragma once

#include <QList>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QString>

// One IPv4 address of one interface of the host; addresses are held most significant
// octet first (the form of QHostAddress::toIPv4Address).
struct AdapterAddress
{
    QString name;
    quint32 ip = 0;
    quint32 netmask = 0;
};

// What discovery needs to know of one interface; the seam that lets tests describe
// interfaces the machine does not have.
struct InterfaceDescription
{
    QString name;
    bool valid = false;
    QNetworkInterface::InterfaceFlags flags;
    QList<QNetworkAddressEntry> entries;
};

using InterfaceSource = QList<InterfaceDescription> (*)();

// Replaces the system's interface list for list_adapter_addresses; null restores it.
void set_interface_source(InterfaceSource source);

// Appends every usable IPv4 address: interfaces that are valid, up, running and not
// loopback; entries that are not null and not 0.0.0.0 (which drops IPv6 entries).
void list_adapter_addresses(QList<AdapterAddress> &adapters);
void list_adapter_addresses(QList<AdapterAddress> &adapters,
                            const QList<InterfaceDescription> &interfaces);

// The port as typed: a decimal number, or 0 for anything else. No range check, so what is
// shown in the URLs is what was listened on.
int ota_port_from_text(const QString &text);

// The name the server offers for a firmware path: its last component, after '/' or '\'.
QString ota_served_file_name(const QString &path);

// One "https://a.b.c.d:port/file" line per address, joined by "\n".
QString ota_upgrade_urls(const QList<AdapterAddress> &adapters, int port, const QString &file);
