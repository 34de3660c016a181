// gxtool local: a device on a serial port or USB HID, reached through the device library's
// calls as nodeprobe reaches it: list what the library finds, read a device's information
// and parameter block, and give it new IPv4 settings.
#include "cli.h"
#include "commands.h"
#include "device_report.h"
#include "device_text.h"

#include "gx.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kName[] = "local";
const char kUsage[] =
    "usage: gxtool local list [--json]\n"
    "       gxtool local info <device> [--json]\n"
    "       gxtool local read <device> [--json]\n"
    "       gxtool local write <device> [--ip A] [--netmask M] [--gateway G] [--dns D] [--json]";

const char kHelp[] =
    "\n"
    "Talks to a device on a serial port or USB HID through the device library, one request\n"
    "at a time, and closes it again.\n"
    "\n"
    "  list            the devices the library finds, one a line: their kind (HID or serial)\n"
    "                  and their name. HID devices come first. With none, standard output\n"
    "                  stays empty and \"no devices found\" goes to standard error.\n"
    "  info DEVICE     the device's 18-byte information record, field by field (byte0,\n"
    "                  byte1, word2, word6, word10, word14; their meaning is the device's)\n"
    "  read DEVICE     the device's parameter block: serial number, model, software and\n"
    "                  hardware version and IPv4 settings\n"
    "  write DEVICE    reads the parameter block, replaces the settings given below (at\n"
    "                  least one) and writes the IPv4 settings back; the others stay as read\n"
    "      --ip A          IPv4 address\n"
    "      --netmask M     netmask\n"
    "      --gateway G     gateway\n"
    "      --dns D         DNS server\n"
    "                  each a dotted address of four numbers 0-255, e.g. 192.168.1.20. A wrong\n"
    "                  one is refused before any device is opened. The block as written is\n"
    "                  shown when the device confirmed it.\n"
    "  --json          results as JSON on standard output: list an array of {\"kind\",\n"
    "                  \"name\"}; info one object with \"address\", \"kind\" and the six\n"
    "                  fields; read and write an array of one object with \"address\", \"sn\",\n"
    "                  \"model\", \"model_name\", \"sw_ver\", \"hw_ver\", \"ip\", \"netmask\",\n"
    "                  \"gateway\", \"dns\"\n"
    "\n"
    "DEVICE is a name exactly as 'gxtool local list' shows it: a serial port's path (e.g.\n"
    "/dev/ttyUSB0) or a HID device's serial number. Where two devices share a name, the\n"
    "first listed is used. The library lists at most 31 devices; a name beyond them is still\n"
    "tried, as a HID device and then as a serial port. What a terminal would act on in a\n"
    "name (control characters, direction overrides, bytes that are not UTF-8) is shown as\n"
    "\\xHH or \\uHHHH, the form a shell reads back inside $'...': gxtool local read $'GX\\x1b'.\n"
    "\n"
    "A silent device costs about 2 s on HID and 2.5 s on a serial port before the command\n"
    "gives up. Serial ports need membership of the dialout group ('gxtool ports' shows which\n"
    "ports this user may not open); HID devices need the device library's udev rule (see\n"
    "the README's Device permissions). Set GX_TRACE=1 to have the library say on standard\n"
    "error which step failed.\n"
    "\n"
    "Exit status: 0 done (for write: the device confirmed the new settings; for list: also\n"
    "when there are no devices); 1 the device is not known, did not open, did not answer or\n"
    "refused, with the cause on standard error; 2 wrong command line.\n";

enum class action { list, info, read, write };

// Points at the library's own trace unless it is already on (its rule: set, and not "0").
std::string trace_hint()
{
    const char *trace = getenv("GX_TRACE");
    if (trace && *trace && strcmp(trace, "0") != 0)
        return std::string();
    return " Run again with GX_TRACE=1 to see which step failed.";
}

const char *kind_word(int kind) { return kind == GX_HID ? "HID" : "serial"; }

// The library calls that run an exchange with an open device. The same result code means
// different things to different calls, so each failure is worded by the call it came from.
enum class exchange_call { r_info, r_param, w_param };

std::string exchange_failure(exchange_call call, int code)
{
    const std::string n = std::to_string(code);
    if (code > 0) {
        // A short answer's length comes back in the same range as a device's status, and the
        // library gives no way to tell the two apart.
        if (call == exchange_call::r_param && code < 34)
            return "the device refused with status " + n + ", or sent only " + n +
                   " of the 34 bytes asked for";
        if (call == exchange_call::w_param && code == 1)
            return "the device refused with status 1, or answered with a single byte";
        return "the device reported status " + n;
    }
    switch (code) {
    case GX_ERR_SEND: return "the request could not be sent whole; check that the device is still connected";
    case GX_ERR_NO_ANSWER: return "no answer from the device within the time-out";
    case GX_ERR_KIND:
        // gx_r_info folds every transport failure into this one code.
        if (call == exchange_call::r_info)
            return "no answer from the device within the time-out, or an answer shorter than "
                   "the 20 bytes of its information";
        break;
    default: break;
    }
    return "the device library refused the call (" + n + "); this is a fault in gxtool";
}

std::string open_failure(const std::string &device, int kind)
{
    if (kind == GX_HID)
        return "cannot open HID device " + device +
               ": it was unplugged, another program has it open, or this user may not open "
               "/dev/hidraw* (install the device library's udev rule 70-mirelo-gx.rules, see the "
               "README's Device permissions, and plug the device in again); or the device did not "
               "answer the greeting." +
               trace_hint();
    return "cannot open serial port " + device +
           ": the port is gone, another program has it open, or this user may not open it "
           "('gxtool ports' shows which; on Debian join the dialout group with 'sudo usermod -aG "
           "dialout $USER', then log in again); or no device answered the greeting on it." +
           trace_hint();
}

// The device library's table for the length of one command, and the one device opened
// through it. Whatever way the command ends, the device is told goodbye and the table is
// emptied.
class gx_session
{
public:
    gx_session() { gx_init(); }
    ~gx_session()
    {
        if (m_handle >= 0)
            gx_close(m_handle);
        gx_deinit();
    }
    gx_session(const gx_session &) = delete;
    gx_session &operator=(const gx_session &) = delete;

    std::vector<gx_dev> devices() const
    {
        std::vector<gx_dev> list(GX_MAX_LIST);
        const int n = gx_dev_list(list.data());
        list.resize(size_t(std::max(n, 0)));
        return list;
    }

    bool open(int kind, const std::string &name)
    {
        m_handle = gx_open(kind, name.c_str());
        return m_handle >= 0;
    }
    int handle() const { return m_handle; }

private:
    int m_handle = -1;
};

// Names in it are the devices' own; the writer escapes only the ASCII controls among them.
std::string json_text(const QJsonDocument &doc)
{
    return terminal_safe_json(doc.toJson(QJsonDocument::Indented).toStdString());
}

int run_list(const gx_session &session, bool json)
{
    const std::vector<gx_dev> devices = session.devices();
    if (json) {
        QJsonArray array;
        for (const gx_dev &d : devices)
            array.append(QJsonObject{{"kind", kind_word(d.kind)}, {"name", QString::fromLocal8Bit(d.name)}});
        fputs(json_text(QJsonDocument(array)).c_str(), stdout);
    } else {
        for (const gx_dev &d : devices)
            printf("%-6s  %s\n", kind_word(d.kind), shown_device_text(d.name).c_str());
    }
    fflush(stdout); // the notes below follow the list also when both streams go to one file
    if (devices.empty())
        fputs("no devices found\n", stderr);
    else if (devices.size() == GX_MAX_LIST)
        fprintf(stderr, "gxtool local: the device library lists at most %d devices; more may be connected\n",
                GX_MAX_LIST);
    return GXTOOL_OK;
}

void print_info(const std::string &device, int kind, const gx_info &info, bool json)
{
    const struct {
        const char *name;
        uint32_t value;
        int hex_digits;
    } fields[] = {
        {"byte0", info.byte0, 2}, {"byte1", info.byte1, 2},   {"word2", info.word2, 8},
        {"word6", info.word6, 8}, {"word10", info.word10, 8}, {"word14", info.word14, 8},
    };
    if (json) {
        QJsonObject object{{"address", QString::fromLocal8Bit(device.c_str())}, {"kind", kind_word(kind)}};
        for (const auto &f : fields)
            object.insert(f.name, double(f.value));
        fputs(json_text(QJsonDocument(object)).c_str(), stdout);
        return;
    }
    for (const auto &f : fields)
        printf("%-6s  %10lu  0x%0*lX\n", f.name, static_cast<unsigned long>(f.value), f.hex_digits,
               static_cast<unsigned long>(f.value));
}

void print_block(const std::string &device, const gx_param &param, bool json)
{
    // JSON keeps the name exact for a script; the table shows it as it is safe to.
    fputs(
        (json ? device_json({{device, param}}) : device_table({{shown_device_text(device), param}})).c_str(),
        stdout);
}

} // namespace

int cmd_local(int argc, char **argv)
{
    CommandLine cl(kName, kUsage, kHelp);
    cl.flag("json");
    declare_ipv4_options(cl);
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;

    const std::vector<std::string> &args = cl.positional();
    if (args.empty())
        return cl.usage_error("expected list, info, read or write");
    action what;
    if (args[0] == "list")
        what = action::list;
    else if (args[0] == "info")
        what = action::info;
    else if (args[0] == "read")
        what = action::read;
    else if (args[0] == "write")
        what = action::write;
    else
        return cl.usage_error("unknown action '" + args[0] + "' (expected list, info, read or write)");

    const size_t wanted = what == action::list ? 1 : 2;
    if (args.size() < wanted)
        return cl.usage_error(args[0] + " needs a device name ('gxtool local list' shows them)");
    if (args.size() > wanted)
        return cl.usage_error("unexpected argument '" + args[wanted] + "'");

    ipv4_changes changes;
    if (what == action::write) {
        if (const std::optional<int> bad = read_ipv4_options(cl, &changes))
            return *bad;
        if (!changes.any())
            return cl.usage_error("write needs at least one of --ip, --netmask, --gateway, --dns");
    } else {
        for (const char *option : kIpv4OptionNames)
            if (cl.has(option))
                return cl.usage_error(std::string("--") + option + " only goes with write");
    }
    const bool json = cl.has("json");

    // HID serial numbers come from the library in the locale's encoding: the user's own, so
    // they print, and are typed back, as the user's terminal shows them.
    setlocale(LC_CTYPE, "");
    gx_session session;
    if (what == action::list)
        return run_list(session, json);

    const std::string &device = args[1];
    // The name is typed back from the list, so it may carry what the device put in it.
    const std::string shown = shown_device_text(device);
    const std::vector<gx_dev> devices = session.devices();
    const auto listed =
        std::find_if(devices.begin(), devices.end(), [&](const gx_dev &d) { return device == d.name; });
    int kind = GX_SERIAL;
    if (listed != devices.end()) {
        kind = listed->kind;
        if (!session.open(kind, device))
            return cl.fail(open_failure(shown, kind));
    } else if (devices.size() < GX_MAX_LIST) {
        return cl.fail(shown + ": no such device; 'gxtool local list' shows the names of the devices "
                               "found (a serial port by its path, a HID device by its serial number)");
    } else {
        // The library's table holds more devices than its list hands out, and a name it does
        // not hold fails to open before anything is sent, so both kinds can safely be tried.
        if (session.open(GX_HID, device))
            kind = GX_HID;
        else if (!session.open(GX_SERIAL, device))
            return cl.fail(shown + ": not among the " + std::to_string(GX_MAX_LIST) +
                           " devices the library lists (it lists no more), and it did not open as a HID "
                           "device nor as a serial port; 'gxtool local list' shows the names, 'gxtool ports' "
                           "the serial ports." +
                           trace_hint());
    }
    const int handle = session.handle();

    if (what == action::info) {
        gx_info info{};
        const int result = gx_r_info(handle, &info);
        if (result != GX_OK)
            return cl.fail(shown +
                           ": reading the information: " + exchange_failure(exchange_call::r_info, result));
        print_info(device, kind, info, json);
        return GXTOOL_OK;
    }

    gx_param param{};
    const int read = gx_r_param(handle, &param);
    if (read != GX_OK)
        return cl.fail(shown +
                       ": reading the parameter block: " + exchange_failure(exchange_call::r_param, read));
    if (what == action::read) {
        print_block(device, param, json);
        return GXTOOL_OK;
    }

    changes.apply(param);
    const int written = gx_w_param(handle, &param);
    if (written != GX_OK) {
        std::string message =
            shown + ": writing the IPv4 settings: " + exchange_failure(exchange_call::w_param, written);
        // The request may have arrived with only its answer lost.
        if (written == GX_ERR_NO_ANSWER)
            message +=
                "; the device may have taken the settings all the same: check with 'gxtool local read " +
                shown + "'";
        return cl.fail(message);
    }
    print_block(device, param, json);
    fflush(stdout);
    fprintf(stderr, "gxtool local: %s: the device confirmed the new IPv4 settings\n", shown.c_str());
    return GXTOOL_OK;
}
