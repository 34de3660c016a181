/*
 * Collects the host's addresses, then joins them with a port and file name into upgrade URLs.
 */
#include "adapters.h"


void list_adapter_addresses(QList<AdapterAddress> &adapters)
{
    adapters << scan_host_addresses(host_interfaces());
}

void list_adapter_addresses(QList<AdapterAddress> &adapters, const QList<InterfaceDescription> &interfaces)
{
    adapters << scan_host_addresses(interfaces);
}

int ota_port_from_text(const QString &text)
{
    bool ok = false;
    const int port = text.toInt(&ok, 10);
    return ok ? port : 0;
}

QString ota_served_file_name(const QString &path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Without a separator lastIndexOf gives -1, so mid(0) keeps the whole text.
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QString ota_upgrade_urls(const QList<AdapterAddress> &adapters, int port, const QString &file)
{
    QString text;
    for (int i = 0; i < adapters.size(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        // The name is appended after arg(), so a %1 in it stays as it is.
        text += QStringLiteral("https://%1:%2/").arg(ipv4_text(adapters.at(i).ip)).arg(port) + file;
    }
    return text;
}
