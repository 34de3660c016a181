// gxtool set-ip: the window's Write IP on a network, without a window: find the device by
// its serial number, then send the write request with its own block and the new fields.
#include "cli.h"
#include "commands.h"
#include "device_report.h"
#include "network_options.h"

#include "deviceparam.h"
#include "discovery.h"

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

const char kName[] = "set-ip";
const char kUsage[] =
    "usage: gxtool set-ip (--iface NAME | --addr IPV4) --sn N [--ip A] [--netmask M] [--gateway G]\n"
    "                     [--dns D] [--wait MS]";

const char kHelpHead[] =
    "\n"
    "Gives one device on a network new IPv4 settings, as nodeprobe's Write IP does. It first\n"
    "searches (as 'gxtool search') for the device with serial number N, to learn its whole\n"
    "current block; then it sends the multicast write request with that block and the\n"
    "given fields changed, and waits for the device's write answer. Fields not given keep\n"
    "the device's current values. Nothing is written when the device does not answer the\n"
    "search, or when two devices answer with that serial number.\n"
    "\n"
    "  --sn N            the device's serial number (as 'gxtool search' lists it)\n"
    "  --ip A, --netmask M, --gateway G, --dns D\n"
    "                    the new settings, dotted IPv4 addresses; at least one\n";
const char kHelpTail[] =
    "\n"
    "--wait bounds each of the two steps: the search, and the wait for the write answer.\n"
    "\n"
    "Exit status: 0 the device answered the write; 1 it was not found, more than one\n"
    "device has the serial number, no write answer came, the device answered with an error\n"
    "status, or the port or the group could not be used (one line says which); 2 wrong\n"
    "command line (also an address that is not dotted IPv4): nothing was sent.\n";

// Runs the event loop until `done` is called or `ms` pass.
void run_for(QCoreApplication &app, int ms)
{
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &app, &QCoreApplication::quit);
    limit.start(ms);
    app.exec();
}

} // namespace

int cmd_set_ip(int argc, char **argv)
{
    static const std::string help =
        std::string(kHelpHead) + kNetworkOptionsHelp + kNetworkNotesHelp + kHelpTail;
    command_line cl(kName, kUsage, help.c_str());
    declare_network_options(cl);
    declare_ipv4_options(cl);
    cl.value_option("sn");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    if (!cl.positional().empty())
        return cl.usage_error("takes no arguments");
    const std::string *sn_text = cl.value("sn");
    if (!sn_text)
        return cl.usage_error("--sn N names the device");
    // Serial numbers are unsigned 32-bit; number_in_range stops at int, so read it here.
    char *end = nullptr;
    errno = 0;
    const unsigned long long sn_value = strtoull(sn_text->c_str(), &end, 10);
    if (sn_text->empty() || *end != '\0' || (*sn_text)[0] == '-' || errno != 0 || sn_value > 0xFFFFFFFFull)
        return cl.usage_error("--sn takes a serial number from 0 to 4294967295");
    const quint32 sn = quint32(sn_value);
    ipv4_changes changes;
    if (const std::optional<int> bad = read_ipv4_options(cl, &changes))
        return *bad;
    if (!changes.any())
        return cl.usage_error("nothing to change: give at least one of --ip, --netmask, --gateway, --dns");

    int app_argc = 1;
    char *app_argv[] = {argv[0], nullptr};
    QCoreApplication app(app_argc, app_argv);
    network_options options;
    Discovery engine;
    if (const std::optional<int> failed = start_discovery(cl, &options, engine))
        return *failed;

    // The whole wait, not just until the first answer: two devices with one serial number
    // would both take the write, and that must be found before anything is sent.
    std::set<quint32> senders;
    gx_param block{};
    QObject::connect(&engine, &Discovery::device_seen, &app,
                     [&](quint64, quint32 from, const gx_param &param, bool, bool) {
                         if (param.sn != sn)
                             return;
                         senders.insert(from);
                         block = param;
                     });
    engine.search();
    run_for(app, options.wait_ms);
    QObject::disconnect(&engine, &Discovery::device_seen, &app, nullptr);

    if (senders.empty())
        return cl.fail("no device with serial number " + std::to_string(sn) + " answered on " +
                       options.adapter.name.toStdString() + " within " + std::to_string(options.wait_ms) +
                       " ms; nothing was written");
    if (senders.size() > 1) {
        std::string list;
        for (quint32 a : senders)
            list += (list.empty() ? "" : ", ") + ipv4_text(a).toStdString();
        return cl.fail(std::to_string(senders.size()) + " devices answer with serial number " +
                       std::to_string(sn) + " (" + list +
                       "); all of them would take the write, so nothing was written");
    }
    const quint32 device_address = *senders.begin();
    changes.apply(block);

    // The device may answer from its old address or, having taken the settings, its new one.
    bool answered = false;
    int status = 0;
    QObject::connect(&engine, &Discovery::write_done, &app, [&](quint32 from, int answer_status, bool) {
        if (from != device_address && from != block.ip)
            return;
        answered = true;
        status = answer_status;
        app.quit();
    });
    engine.write(block);
    run_for(app, options.wait_ms);

    const std::string who = "device " + std::to_string(sn) + " at " + ipv4_text(device_address).toStdString();
    if (!answered)
        return cl.fail("the write request was sent, but " + who + " did not answer within " +
                       std::to_string(options.wait_ms) +
                       " ms; search again to see whether it took the settings");
    if (status != 0)
        return cl.fail(who + " answered the write with status " + std::to_string(status) +
                       " (not success); search again to see its settings");
    const ParamTexts t = param_texts(block);
    printf("%s took ip %s netmask %s gateway %s dns %s\n", who.c_str(), qPrintable(t.ip),
           qPrintable(t.netmask), qPrintable(t.gateway), qPrintable(t.dns));
    return GXTOOL_OK;
}
