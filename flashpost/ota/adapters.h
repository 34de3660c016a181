// The host's IPv4 addresses and the upgrade URLs a device is given.
#pragma once

#include "hostnet.h"

#include <QList>
#include <QString>

// One IPv4 address of one interface of the host, most significant octet first.
using AdapterAddress = HostAddr;
// One interface as the scan sees it (the test seam describes these).
using InterfaceDescription = NetIface;

// Appends every usable IPv4 address of the host (see scan_host_addresses), or of
// `interfaces`.
void list_adapter_addresses(QList<AdapterAddress> &adapters);
void list_adapter_addresses(QList<AdapterAddress> &adapters, const QList<InterfaceDescription> &interfaces);

// The port as typed: a decimal number, or 0 for anything else. No range check, so what is
// shown in the URLs is what was listened on.
int ota_port_from_text(const QString &text);

// The name the server offers for a firmware path: its last component, after '/' or '\'.
QString ota_served_file_name(const QString &path);

// One "https://a.b.c.d:port/file" line per address, joined by "\n".
QString ota_upgrade_urls(const QList<AdapterAddress> &adapters, int port, const QString &file);
