#include "adapters.h"

#include <QHostAddress>

namespace {

InterfaceSource g_source = nullptr;

QList<InterfaceDescription> system_interfaces()
{
    QList<InterfaceDescription> list;
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
        InterfaceDescription d;
        d.name = i.name();
        d.valid = i.isValid();
        d.flags = i.flags();
        d.entries = i.addressEntries();
        list << d;
    }
    return list;
}

} // namespace

void set_interface_source(InterfaceSource source)
{
    g_source = source;
}

void list_adapter_addresses(QList<AdapterAddress> &adapters)
{
    list_adapter_addresses(adapters, g_source ? g_source() : system_interfaces());
}

void list_adapter_addresses(QList<AdapterAddress> &adapters,
                            const QList<InterfaceDescription> &interfaces)
{
    const QNetworkInterface::InterfaceFlags needed =
        QNetworkInterface::IsUp | QNetworkInterface::IsRunning;
    for (const InterfaceDescription &i : interfaces) {
        if (!i.valid || i.name.isEmpty() || (i.flags & QNetworkInterface::IsLoopBack) ||
            (i.flags & needed) != needed)
            continue;
        for (const QNetworkAddressEntry &entry : i.entries) {
            const QHostAddress ip = entry.ip();
            if (ip.isNull() || ip.toIPv4Address() == 0)
                continue;
            AdapterAddress a;
            a.name = i.name;
            a.ip = ip.toIPv4Address();
            a.netmask = entry.netmask().toIPv4Address();
            adapters << a;
        }
    }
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
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

QString ota_upgrade_urls(const QList<AdapterAddress> &adapters, int port, const QString &file)
{
    QString text;
    for (int i = 0; i < adapters.size(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        const quint32 ip = adapters.at(i).ip;
        text += QStringLiteral("https://%1.%2.%3.%4:%5/")
                    .arg(ip >> 24)
                    .arg((ip >> 16) & 0xff)
                    .arg((ip >> 8) & 0xff)
                    .arg(ip & 0xff)
                    .arg(port) +
                file;
    }
    return text;
}
