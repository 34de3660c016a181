// gxtool set-ip: the window's Write IP on a network, without a window: find the device by
// its serial number, then send the write request with its own block and the new fields.
#include "address_plan.h"
#include "cli.h"
#include "commands.h"
#include "device_report.h"
#include "network_options.h"
#include "plan_apply.h"

#include "deviceparam.h"
#include "discovery.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

const char kName[] = "set-ip";
const char kUsage[] =
    "usage: gxtool set-ip (--iface NAME | --addr IPV4) --sn N [--ip A] [--netmask M] [--gateway G]\n"
    "                     [--dns D] [--wait MS]\n"
    "       gxtool set-ip (--iface NAME | --addr IPV4) --plan FILE.csv [--dry-run] [--verify] [--wait MS]\n"
    "                     [--json]";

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
    "                    the new settings, dotted IPv4 addresses; at least one\n"
    "\n"
    "With --plan it puts a whole network on an address plan: a CSV file (as spreadsheet\n"
    "programs save it) with the header line sn,ip,netmask,gateway,dns and one device a line;\n"
    "an empty field keeps the device's value, lines starting with # are comments. The plan\n"
    "is checked whole first and nothing is sent when it is wrong (each mistake is named\n"
    "with its line; past the first 100 they are counted): a serial number or an address\n"
    "planned twice, a field that is not a dotted IPv4 address, a netmask that is not\n"
    "contiguous, an address no host can have (0.0.0.0/8, 127.0.0.0/8, multicast, reserved,\n"
    "255.255.255.255, the network or broadcast address of the row's subnet), a gateway\n"
    "outside the planned subnet.\n"
    "Then one search. Before anything is written, each device found gets the address it will\n"
    "end on: its planned ip if it is written, else the one it has. Two devices that would end\n"
    "on one address are a conflict, and neither is written. Each planned device found\n"
    "exactly once gets its write, one at a time, and its answer is awaited; the writes go in\n"
    "an order where no device is written to an address another device still holds. Devices\n"
    "already on their plan are left alone. Devices not found, or found twice, are not\n"
    "written; nor is a device whose settings, merged with its own, are wrong (a gateway left\n"
    "outside a new subnet, a gateway or DNS server of 0.0.0.0 where it has one); nor are\n"
    "devices that each wait for another's address (a swap): one of them needs a free address\n"
    "in between. When a write fails, the writes that waited for its address are skipped.\n"
    "One line per planned device says what it had, what it gets and how it went: written,\n"
    "unchanged, not found, duplicate serial, refused with status N, no answer, conflict,\n"
    "not written: WHY, cycle, skipped: address A is still held by sn N, or not confirmed.\n"
    "\n"
    "  --plan FILE.csv   the address plan\n"
    "  --dry-run         search and report what would change; write nothing\n"
    "  --verify          search again after the writes: a written device that does not\n"
    "                    now report its planned settings is 'not confirmed'\n"
    "  --json            the report as one JSON array, an object per planned device with\n"
    "                    \"sn\", \"line\", \"found\", \"address\", \"old\", \"new\",\n"
    "                    \"result\", \"text\" (and \"status\", \"conflict_sn\" or\n"
    "                    \"held_by_sn\")\n";
const char kHelpTail[] =
    "\n"
    "--wait bounds each step: the search, the wait for each write answer, and the second\n"
    "search of --verify.\n"
    "\n"
    "Exit status: 0 the device answered the write (with --plan: every planned device ends\n"
    "on its plan, or would with --dry-run); 1 it was not found, more than one device has\n"
    "the serial number, no write answer came, the device answered with an error status,\n"
    "or the port or the group could not be used (one line says which) (with --plan: some\n"
    "planned device did not end on its plan); 2 wrong command line (also an address that\n"
    "is not dotted IPv4, or a plan with mistakes): nothing was sent.\n";

// Largest plan file read: a plant's spreadsheet is kilobytes; anything near this is a
// wrong file.
constexpr qint64 MAX_PLAN_BYTES = 16 * 1024 * 1024;

// Plan mode in full, returning the exit status. The checks that need no network come first
// (options, file size, plan contents), so a bad command line or plan ends the run before the
// engine exists and before anything can be sent.
int set_ip_plan(const CommandLine &cl, const std::string &path, char *program)
{
    // The settings for a single device are refused here rather than ignored: each would compete
    // with a column of the plan, and the user could believe that it had been applied.
    for (const char *option : {"sn", "ip", "netmask", "gateway", "dns"})
        if (cl.has(option))
            return cl.usage_error(std::string("--") + option +
                                  " does not go with --plan: the plan gives the settings");
    if (!cl.positional().empty())
        return cl.usage_error("takes no arguments");
    QFile file(QString::fromLocal8Bit(path.c_str()));
    if (!file.open(QIODevice::ReadOnly))
        return cl.fail("cannot read the plan " + path + ": " + file.errorString().toStdString());
    // Tested before readAll() so that a huge wrong file is turned away without being loaded into
    // memory. A file of exactly 16 MiB still passes.
    if (file.size() > MAX_PLAN_BYTES)
        return cl.fail("the plan " + path + " is larger than 16 MiB; is it the right file?");
    const AddressPlan plan = read_address_plan(file.readAll());
    // One mistake is enough to refuse the whole plan; the good rows are not applied on their own,
    // which would leave the network half changed.
    if (!plan.errors.empty()) {
        for (const PlanError &error : plan.errors)
            fprintf(stderr, "gxtool set-ip: %s: %s\n", path.c_str(), plan_error_line(error).c_str());
        // error_count counts every mistake, while errors holds only those kept for printing. With
        // 130 mistakes and 100 kept, 100 lines are printed, then "and 30 more errors", and the
        // closing message says 130.
        if (plan.error_count > plan.errors.size())
            fprintf(stderr, "gxtool set-ip: %s: and %zu more errors\n", path.c_str(),
                    plan.error_count - plan.errors.size());
        return cl.usage_error("the plan has " + std::to_string(plan.error_count) +
                              " mistake(s); nothing was sent");
    }
    PlanOptions options;
    options.dry_run = cl.has("dry-run");
    options.verify = cl.has("verify");
    // With no writes there is nothing to search for again, so the pair is a contradiction in the
    // command line and is reported before the network is touched.
    if (options.dry_run && options.verify)
        return cl.usage_error("--verify checks writes, and --dry-run makes none");

    // Qt gets the program name alone, so it cannot take gxtool's own options for its own.
    // QCoreApplication keeps references to both variables, so they must outlive app and are
    // declared before it.
    int app_argc = 1;
    char *app_argv[] = {program, nullptr};
    QCoreApplication app(app_argc, app_argv);
    network_options network;
    // Declared after app so that it is destroyed first: the engine must not outlive the
    // application object whose event loop it works with.
    Discovery engine;
    if (const std::optional<int> failed = start_discovery(cl, &network, engine))
        return *failed;
    // Copied only now because start_discovery() is what fills in network; the wait is not known
    // when the other plan options are read.
    options.wait_ms = network.wait_ms;
    const std::vector<PlanOutcome> outcomes = apply_address_plan(engine, plan, options);
    // Counts the devices that miss their plan, which decides the exit status. With 3 of 20 off,
    // the report still shows all 20 and the command then fails with "3 of 20 planned device(s) did
    // not end on their plan".
    int off_plan = 0;
    for (const PlanOutcome &o : outcomes)
        off_plan += on_plan(o) ? 0 : 1;
    // The report is written before the failure is returned, so a run that only partly succeeded
    // still shows what happened to each planned device.
    if (cl.has("json")) {
        const std::string json = plan_report_json(outcomes);
        fwrite(json.data(), 1, json.size(), stdout);
    } else {
        for (const PlanOutcome &o : outcomes)
            printf("%s\n", plan_report_line(o).c_str());
    }
    fflush(stdout);
    if (off_plan > 0)
        return cl.fail(std::to_string(off_plan) + " of " + std::to_string(outcomes.size()) +
                       " planned device(s) " + (options.dry_run ? "would not end" : "did not end") +
                       " on their plan");
    return GXTOOL_OK;
}

} // namespace

int cmd_set_ip(int argc, char **argv)
{
    // Static so that the joined text outlives cl, which is handed only a pointer into it.
    static const std::string help =
        std::string(kHelpHead) + kNetworkOptionsHelp + kNetworkNotesHelp + kHelpTail;
    CommandLine cl(kName, kUsage, help.c_str());
    declare_network_options(cl);
    declare_ipv4_options(cl);
    // The options of both modes are declared together, because the mode is known only after
    // parsing. Each branch then refuses those that belong to the other.
    cl.value_option("sn").path_option("plan").flag("dry-run").flag("verify").flag("json");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    // Must come before the --sn checks below, since a plan names its own devices and --sn is not
    // allowed with it.
    if (const std::string *plan = cl.value("plan"))
        return set_ip_plan(cl, *plan, argv[0]);
    for (const char *option : {"dry-run", "verify", "json"})
        if (cl.has(option))
            return cl.usage_error(std::string("--") + option + " goes with --plan");
    if (!cl.positional().empty())
        return cl.usage_error("takes no arguments");
    const std::string *sn_text = cl.value("sn");
    if (!sn_text)
        return cl.usage_error("--sn N names the device");
    // Serial numbers are unsigned 32-bit; number_in_range stops at int, so read it here.
    char *end = nullptr;
    // strtoull() sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const unsigned long long sn_value = strtoull(sn_text->c_str(), &end, 10);
    // An empty text leaves end at its terminator and would otherwise read as 0. strtoull() also
    // accepts a minus sign and wraps the value: -18446744073709551615 would come back as 1. The
    // last test catches numbers that fit 64 bits but not 32, such as 4294967296.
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
    // Receives the device's whole current block. The write request carries a full block, so fields
    // not given on the command line must come from here.
    gx_param block{};
    QEventLoop loop;
    QObject::connect(&engine, &Discovery::device_seen, &loop,
                     [&](quint64, quint32 from, const gx_param &param, bool, bool) {
                         if (param.sn != sn)
                             return;
                         // A set, so a device that answers twice from one address counts once; two
                         // addresses with the same serial number count as two devices.
                         senders.insert(from);
                         block = param;
                     });
    // Sent only after the handler is connected, so no answer can arrive unheard.
    engine.search();
    run_for(loop, options.wait_ms);
    // Needed before block is changed: the same loop runs again for the write, and a late search
    // answer would then put the old settings back into block, which the sender test and the final
    // line both read.
    QObject::disconnect(&engine, &Discovery::device_seen, &loop, nullptr);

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
    QObject::connect(&engine, &Discovery::write_done, &loop, [&](quint32 from, int answer_status, bool) {
        if (from != device_address && from != block.ip)
            return;
        // A flag of its own, because status starts at 0, which also means success; silence could
        // not be told from a good answer by status alone.
        answered = true;
        status = answer_status;
        // The first matching answer ends the wait early, unlike the search, which has to run its
        // full time.
        loop.quit();
    });
    engine.write(block);
    run_for(loop, options.wait_ms);

    const std::string who = "device " + std::to_string(sn) + " at " + ipv4_text(device_address).toStdString();
    // Tested before status, which is still 0 when nothing came. Silence does not prove that the
    // write failed, as the answer itself may have been lost, so the message sends the user back to
    // search.
    if (!answered)
        return cl.fail("the write request was sent, but " + who + " did not answer within " +
                       std::to_string(options.wait_ms) +
                       " ms; search again to see whether it took the settings");
    if (status != 0)
        return cl.fail(who + " answered the write with status " + std::to_string(status) +
                       " (not success); search again to see its settings");
    // These texts come from the block that was sent, not from a second reading of the device; the
    // address in front of them is the one it had when it was found.
    const ParamTexts t = param_texts(block);
    printf("%s took ip %s netmask %s gateway %s dns %s\n", who.c_str(), qPrintable(t.ip),
           qPrintable(t.netmask), qPrintable(t.gateway), qPrintable(t.dns));
    return GXTOOL_OK;
}
