// gxtool search: the window's Search button on a network, without a window: one search
// request to the group on one adapter, then every device that answered, once.
#include "cli.h"
#include "commands.h"
#include "device_report.h"
#include "network_options.h"

#include "deviceparam.h"
#include "discovery.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace {

const char kName[] = "search";
const char kUsage[] =
    "usage: gxtool search (--iface NAME | --addr IPV4 | --all) [--wait MS] [--expect N] [--json]";

const char kHelpHead[] = "\n"
                         "Sends one search request to the devices' multicast group 224.0.2.11:60000 on one\n"
                         "network adapter and lists every device that answers within the wait, once each (a\n"
                         "device is its serial number at its sender address), as nodeprobe's Search does.\n"
                         "\n";
const char kHelpOptions[] =
    "  --all             or: search every adapter that is up, has an IPv4 address and can\n"
    "                    send multicast (not the loop-back), all at once; each device shows\n"
    "                    the adapter it answered on. An adapter that cannot be used is named\n"
    "                    in a warning and the others go on.\n"
    "  --expect N        stop waiting as soon as N devices have answered\n"
    "  --json            one JSON array instead of the table: an object per device with\n"
    "                    \"address\" (the sender), \"sn\", \"model\" (index), \"model_name\",\n"
    "                    \"sw_ver\", \"hw_ver\", \"ip\", \"netmask\", \"gateway\", \"dns\"\n"
    "                    (and \"adapter\" with --all)\n";
const char kHelpTail[] =
    "\n"
    "Answers cut short are not listed; an answer that reports a non-zero status is.\n"
    "Devices that report the same IPv4 address are named in a warning on standard error.\n"
    "\n"
    "Exit status: 0 at least one device answered; 1 none did (the table is empty, the\n"
    "JSON array is []), or the port or the group could not be used (one line says why);\n"
    "2 wrong command line.\n";

} // namespace

namespace {

// One engine listening on one adapter, with what it found.
struct Listener {
    NetIface adapter;
    std::unique_ptr<Discovery> engine;
};

// Every adapter that can reach devices: up, with an IPv4 address, able to send multicast,
// and not the loop-back.
QList<NetIface> usable_adapters()
{
    QList<NetIface> usable;
    for (const NetIface &a : system_interfaces()) {
        const bool ipv4 = std::any_of(a.entries.begin(), a.entries.end(), [](const NetIface::Entry &e) {
            return e.ip.protocol() == QAbstractSocket::IPv4Protocol;
        });
        if (ipv4 && a.flags.testFlag(QNetworkInterface::IsUp) &&
            a.flags.testFlag(QNetworkInterface::CanMulticast) &&
            !a.flags.testFlag(QNetworkInterface::IsLoopBack))
            usable << a;
    }
    return usable;
}

// One engine per usable adapter, all on the one port, into `listeners` (which must stay
// where it is: the engines hand datagrams to each other through it). An adapter whose port
// or group is refused is named in a warning and left out; the others go on.
void listen_everywhere(std::vector<Listener> &listeners)
{
    const QList<quint32> own = own_host_addresses();
    for (const NetIface &adapter : usable_adapters()) {
        auto engine = std::make_unique<Discovery>();
        engine->set_own_addresses(own);
        const ListenProblem &problem = engine->listen_problem();
        if (!engine->open() || !engine->join(adapter)) {
            // A join refused without a problem is an adapter the system did not list again
            // (gone, or the list itself failed, as when this process is out of files).
            const std::string why = problem.kind == ListenProblem::Bind
                                        ? "the port cannot be bound: " + problem.error.toStdString()
                                    : problem.kind == ListenProblem::Join
                                        ? "the group cannot be joined: " + problem.error.toStdString()
                                        : "it cannot be found again (it is gone, or the system "
                                          "could not list the adapters)";
            fprintf(stderr, "gxtool search: warning: %s cannot be searched: %s\n", qPrintable(adapter.name),
                    why.c_str());
            continue;
        }
        listeners.push_back({adapter, std::move(engine)});
    }
    // An answer sent to this host's address reaches only one of the sockets that share
    // the port: it goes on to the engine of the adapter it came in on.
    for (Listener &l : listeners) {
        l.engine->set_elsewhere([&listeners](int index, const QByteArray &datagram, quint32 from) {
            for (Listener &other : listeners)
                if (other.adapter.index == index)
                    other.engine->handle_datagram(datagram, from);
        });
    }
}

} // namespace

int cmd_search(int argc, char **argv)
{
    static const std::string help =
        std::string(kHelpHead) + kNetworkOptionsHelp + kHelpOptions + kNetworkNotesHelp + kHelpTail;
    CommandLine cl(kName, kUsage, help.c_str());
    declare_network_options(cl);
    cl.value_option("expect").flag("json").flag("all");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    if (!cl.positional().empty())
        return cl.usage_error("takes no arguments");
    int expect = 0;
    if (const std::string *given = cl.value("expect")) {
        if (!number_in_range(*given, 1, 1000000, &expect))
            return cl.usage_error("--expect takes a number of devices from 1 to 1000000");
    }
    const bool all = cl.has("all");
    if (all && (cl.has("iface") || cl.has("addr")))
        return cl.usage_error("--all searches every adapter; give no --iface or --addr with it");

    int app_argc = 1;
    char *app_argv[] = {argv[0], nullptr};
    QCoreApplication app(app_argc, app_argv);
    network_options options;
    std::vector<Listener> listeners;
    if (all) {
        if (const std::optional<int> bad = read_wait_option(cl, &options.wait_ms))
            return *bad;
        quiet_discovery_traces();
        listen_everywhere(listeners);
        if (listeners.empty())
            return cl.fail(
                "no network adapter can be searched (none is up with an IPv4 address and multicast, "
                "or each refused the port or the group)");
    } else {
        listeners.push_back({NetIface{}, std::make_unique<Discovery>()});
        if (const std::optional<int> failed = start_discovery(cl, &options, *listeners.front().engine))
            return *failed;
        listeners.front().adapter = options.adapter;
    }

    // In the order they first answered; a later answer of a listed device refreshes it.
    // JSON is written as each answer arrives, while the network still delivers the rest,
    // so the list is out right after the last answer.
    const bool json = cl.has("json");
    std::vector<reported_device> found;
    std::vector<std::string> objects;
    std::map<std::pair<quint64, int>, size_t> position; // by device key and adapter
    for (Listener &l : listeners) {
        const int index = l.adapter.index;
        const std::string adapter = all ? l.adapter.name.toStdString() : std::string();
        QObject::connect(l.engine.get(), &Discovery::device_seen, &app,
                         [&, index, adapter](quint64 key, quint32 from, const gx_param &param, bool, bool) {
                             const auto [at, is_new] = position.try_emplace({key, index}, found.size());
                             if (is_new) {
                                 found.push_back({ipv4_string(from), param, adapter});
                                 objects.emplace_back();
                             } else {
                                 found[at->second].param = param;
                             }
                             if (json)
                                 objects[at->second] = device_json_object(found[at->second]);
                             if (expect > 0 && int(found.size()) >= expect)
                                 app.quit();
                         });
    }
    QTimer::singleShot(options.wait_ms, &app, &QCoreApplication::quit);
    for (Listener &l : listeners)
        l.engine->search();
    app.exec();
    const std::string listing = json ? json_array(objects) : device_table(found);
    fwrite(listing.data(), 1, listing.size(), stdout);
    fflush(stdout);
    for (const std::string &warning : address_clash_warnings(found))
        fprintf(stderr, "gxtool search: %s\n", warning.c_str());
    if (found.empty()) {
        fprintf(stderr, "gxtool search: no device answered on %s within %d ms\n",
                all ? "any adapter" : qPrintable(options.adapter.name), options.wait_ms);
        return GXTOOL_FAILED;
    }
    return GXTOOL_OK;
}
