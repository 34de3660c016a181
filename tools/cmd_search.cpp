// gxtool search: the window's Search button on a network, without a window: one search
// request to the group on one adapter, then every device that answered, once.
#include "cli.h"
#include "commands.h"
#include "device_report.h"
#include "network_options.h"

#include "deviceparam.h"
#include "discovery.h"

#include <QCoreApplication>
#include <QHash>
#include <QTimer>

#include <cstdio>

namespace {

const char kName[] = "search";
const char kUsage[] = "usage: gxtool search (--iface NAME | --addr IPV4) [--wait MS] [--expect N] [--json]";

const char kHelpHead[] = "\n"
                         "Sends one search request to the devices' multicast group 224.0.2.11:60000 on one\n"
                         "network adapter and lists every device that answers within the wait, once each (a\n"
                         "device is its serial number at its sender address), as nodeprobe's Search does.\n"
                         "\n";
const char kHelpOptions[] =
    "  --expect N        stop waiting as soon as N devices have answered\n"
    "  --json            one JSON array instead of the table: an object per device with\n"
    "                    \"address\" (the sender), \"sn\", \"model\" (index), \"model_name\",\n"
    "                    \"sw_ver\", \"hw_ver\", \"ip\", \"netmask\", \"gateway\", \"dns\"\n";
const char kHelpTail[] =
    "\n"
    "Answers cut short are not listed; an answer that reports a non-zero status is.\n"
    "\n"
    "Exit status: 0 at least one device answered; 1 none did (the table is empty, the\n"
    "JSON array is []), or the port or the group could not be used (one line says why);\n"
    "2 wrong command line.\n";

} // namespace

int cmd_search(int argc, char **argv)
{
    static const std::string help =
        std::string(kHelpHead) + kNetworkOptionsHelp + kHelpOptions + kNetworkNotesHelp + kHelpTail;
    command_line cl(kName, kUsage, help.c_str());
    declare_network_options(cl);
    cl.value_option("expect").flag("json");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    if (!cl.positional().empty())
        return cl.usage_error("takes no arguments");
    int expect = 0;
    if (const std::string *given = cl.value("expect")) {
        if (!number_in_range(*given, 1, 1000000, &expect))
            return cl.usage_error("--expect takes a number of devices from 1 to 1000000");
    }

    int app_argc = 1;
    char *app_argv[] = {argv[0], nullptr};
    QCoreApplication app(app_argc, app_argv);
    network_options options;
    Discovery engine;
    if (const std::optional<int> failed = start_discovery(cl, &options, engine))
        return *failed;

    // In the order they first answered; a later answer of a listed device refreshes it.
    // JSON is written as each answer arrives, while the network still delivers the rest,
    // so the list is out right after the last answer.
    const bool json = cl.has("json");
    std::vector<reported_device> found;
    std::vector<std::string> objects;
    QHash<quint64, size_t> position;
    QObject::connect(&engine, &Discovery::device_seen, &app,
                     [&](quint64 key, quint32 from, const gx_param &param, bool, bool) {
                         const auto at = position.constFind(key);
                         size_t index;
                         if (at != position.constEnd()) {
                             index = *at;
                             found[index].param = param;
                         } else {
                             index = found.size();
                             position.insert(key, index);
                             found.push_back({ipv4_string(from), param});
                             objects.emplace_back();
                         }
                         if (json)
                             objects[index] = device_json_object(found[index]);
                         if (expect > 0 && int(found.size()) >= expect)
                             app.quit();
                     });
    QTimer::singleShot(options.wait_ms, &app, &QCoreApplication::quit);
    engine.search();
    app.exec();
    const std::string listing = json ? json_array(objects) : device_table(found);
    fwrite(listing.data(), 1, listing.size(), stdout);
    fflush(stdout);
    if (found.empty()) {
        fprintf(stderr, "gxtool search: no device answered on %s within %d ms\n",
                qPrintable(options.adapter.name), options.wait_ms);
        return GXTOOL_FAILED;
    }
    return GXTOOL_OK;
}
