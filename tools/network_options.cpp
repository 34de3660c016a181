/*
 * Turns the adapter and wait options into a discovery engine that is ready to search.
 * start_discovery finds the chosen adapter among the system's interfaces, gives the engine this
 * host's own addresses, opens it and joins the group on that adapter. A step that fails returns an
 * exit status at once, and an empty optional means carry on. run_for bounds the wait for answers
 * and does not depend on that setup.
 */
#include "network_options.h"

#include "cli.h"
#include "device_report.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>
#include <QNetworkInterface>

#include <cstdio>

const char kNetworkOptionsHelp[] =
    "  --iface NAME      the network adapter the devices are on (as 'ip link' names it)\n"
    "  --addr IPV4       or: the adapter that has this address\n"
    "  --wait MS         how long to collect answers, in milliseconds (default 1500)\n";
const char kNetworkNotesHelp[] =
    "\n"
    "The devices answer to UDP port 60000 of this host: a firewall must let datagrams from\n"
    "the adapter's network in on that port. A network with many devices answers all at\n"
    "once; the kernel keeps at most net.core.rmem_max bytes of answers waiting (about a\n"
    "kilobyte each), so raise it for networks of more than a few hundred devices:\n"
    "  sysctl -w net.core.rmem_max=4194304\n";

void declare_network_options(CommandLine &cl)
{
    cl.value_option("iface").value_option("addr").value_option("wait");
}

namespace {

std::string adapter_names(const QList<NetIface> &adapters)
{
    std::string names;
    for (const NetIface &a : adapters)
        names += (names.empty() ? "" : ", ") + a.name.toStdString();
    return names.empty() ? "none" : names;
}

std::optional<int> read_network_options(const CommandLine &cl, network_options *out)
{
    const std::string *name = cl.value("iface");
    const std::string *address = cl.value("addr");
    // The negations are equal when both options are missing or both are given, so one test refuses
    // both cases. Below it exactly one pointer is non-null.
    if (!name == !address)
        return cl.usage_error("give the adapter with either --iface NAME or --addr IPV4");
    if (const std::optional<int> bad = read_wait_option(cl, &out->wait_ms))
        return bad;
    std::optional<uint32_t> wanted;
    if (address) {
        wanted = dotted_ipv4(*address);
        if (!wanted)
            return cl.usage_error("--addr '" + *address + "' is not a dotted IPv4 address");
    }
    const QList<NetIface> adapters = system_interfaces();
    for (const NetIface &a : adapters) {
        bool match = name && a.name.toStdString() == *name;
        // An adapter can hold several addresses, and one match is enough. The protocol test is
        // needed because toIPv4Address gives 0 for an ordinary IPv6 address, which would equal a
        // wanted 0.0.0.0.
        for (const NetIface::Entry &e : a.entries)
            match = match || (wanted && e.ip.protocol() == QAbstractSocket::IPv4Protocol &&
                              e.ip.toIPv4Address() == *wanted);
        if (match) {
            out->adapter = a;
            return std::nullopt;
        }
    }
    if (name)
        return cl.fail("this computer has no network adapter named '" + *name +
                       "' (it has: " + adapter_names(adapters) + ")");
    return cl.fail("no network adapter of this computer has the address " + *address +
                   " ('ip -4 addr' lists the addresses)");
}

} // namespace

std::optional<int> read_wait_option(const CommandLine &cl, int *wait_ms)
{
    // Without the option *wait_ms keeps the caller's value, which is 1500 in a fresh
    // network_options.
    if (const std::string *wait = cl.value("wait")) {
        if (!number_in_range(*wait, 0, kMaxWaitMs, wait_ms))
            return cl.usage_error("--wait takes milliseconds from 0 to " + std::to_string(kMaxWaitMs));
    }
    return std::nullopt;
}

void run_for(QEventLoop &loop, int ms)
{
    // The timer lives only for this call, so when something else quits the loop first, a late
    // timeout cannot end a later run of the same loop.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(ms);
    loop.exec();
}

QList<quint32> own_host_addresses()
{
    QList<quint32> own;
    for (const HostAddr &h : scan_host_addresses(system_interfaces()))
        own << h.ip;
    return own;
}

void quiet_discovery_traces()
{
    // This replaces the rules of any earlier setFilterRules call rather than adding to them.
    QLoggingCategory::setFilterRules(QStringLiteral("nodeprobe.discovery.debug=false"));
}

std::optional<int> start_discovery(const CommandLine &cl, network_options *out, Discovery &engine)
{
    if (const std::optional<int> failed = read_network_options(cl, out))
        return failed;
    const network_options &options = *out;
    quiet_discovery_traces();
    // Set before the port is opened, so the engine knows these addresses before the first datagram
    // can arrive.
    engine.set_own_addresses(own_host_addresses());

    // Bound before open() and join() but read after they fail, so listen_problem must return a
    // reference to the engine's own record, not a copy.
    const ListenProblem &problem = engine.listen_problem();
    if (!engine.open())
        return cl.fail("cannot listen on UDP port " + std::to_string(problem.port) + ": " +
                       problem.error.toStdString() +
                       ". Another program holds the port without sharing it; close it and try again.");
    const NetIface &adapter = options.adapter;
    // A failed join has two messages: kind Join means the group was refused, and any other kind is
    // reported as an adapter that vanished after it was listed.
    if (!engine.join(adapter)) {
        if (problem.kind == ListenProblem::Join)
            return cl.fail("cannot join multicast group 224.0.2.11 on " + adapter.name.toStdString() + ": " +
                           problem.error.toStdString() +
                           ". Check that the adapter is up and allows multicast.");
        return cl.fail("the adapter " + adapter.name.toStdString() + " is gone");
    }
    // This only warns, since the join has succeeded. Both flags are tested because an enabled
    // adapter without a link can be up but not running.
    if (!adapter.flags.testFlag(QNetworkInterface::IsUp) ||
        !adapter.flags.testFlag(QNetworkInterface::IsRunning))
        fprintf(stderr,
                "gxtool: warning: the adapter %s is not up and running; devices may not hear the request\n",
                qPrintable(adapter.name));
    return std::nullopt;
}
