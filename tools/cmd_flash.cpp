// gxtool flash: the window's automatic serial upgrade from a shell, through the same
// engine, with time limits, an optional read-back check and an exit status a script can
// act on; on one port, on many at once, or as a station that flashes boards as they are
// plugged in, with a record of every board.
#include "cli.h"
#include "commands.h"
#include "flash_station.h"
#include "interactive.h"

#include "firmware.h"
#include "platform.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace {

// Checks the whole command line, opens the container and the record file, and only then hands the
// image to one of three runs: flash_station for --watch, flash_ports for several ports, flash_one
// for a single port. The three share the same image, settings and record. flash_one drives a
// FlashBoard through callbacks from the Qt event loop: steps and percentages go to Progress, and
// the board's end quits the loop. After that the record line is written and the exit status
// chosen, in that order.
const char kName[] = "flash";
const char kUsage[] =
    "usage: gxtool flash --port <device> [--port <device> ...] [options] <file.gxf>\n"
    "       gxtool flash --watch --match <pattern> [--grace <seconds>] [options] <file.gxf>\n"
    "options: [--verify] [--wait <seconds>] [--allow-truncate] [--record <file>]";

// The numbers in this text are copies. The ranges of --wait and --grace and the default grace time
// are set in cmd_flash and the port limit is FLASH_MAX_BOARDS, so a change there has to be
// repeated here.
const char kHelp[] =
    "\n"
    "Upgrades a device through its serial boot loader, as flashpost's Upgrade button does:\n"
    "opens the port, enters the boot loader, erases, writes the image, sends the end\n"
    "command and closes the port. The container is opened and checked with the key built\n"
    "into flashpost first; one that does not open sends nothing.\n"
    "\n"
    "  --port DEVICE     the serial port, e.g. /dev/ttyUSB0 (any serial device path, a\n"
    "                    pseudo-terminal included); 'gxtool ports' lists them. Give it\n"
    "                    again for more boards: all are upgraded at once, each on its own,\n"
    "                    so one that fails leaves the others alone (at most 64). Two\n"
    "                    --port values for one device (a link to it, say) are refused.\n"
    "  --watch           station mode: flash every serial device whose path matches\n"
    "                    --match when it appears, once; a board is flashed again only after\n"
    "                    it was unplugged and plugged back. Runs until Ctrl-C or SIGTERM.\n"
    "  --match PATTERN   the device paths to watch, with wildcards (* ? [...]) in the file\n"
    "                    name only: /dev/ttyUSB* or /dev/serial/by-id/usb-Maker_*\n"
    "  --grace SECONDS   station mode: after Ctrl-C or SIGTERM, how long running boards may\n"
    "                    take to finish before their ports are closed (0 to 3600, default 60)\n"
    "  --wait SECONDS    how long to wait for the device to enter its boot loader, so it\n"
    "                    can be reset by hand (1 to 86400, default 30). Later answers have\n"
    "                    their own limits: 120 s for the erase, 5 s for each block and for\n"
    "                    the end command.\n"
    "  --verify          after the write, read the flash back and compare it byte for byte\n"
    "                    with the image before the end command; a difference names its\n"
    "                    first offset and the end command is not sent\n"
    "  --allow-truncate  accept a device that erased less than the image: only what fits\n"
    "                    is written, as flashpost does. Without it such a device gets no\n"
    "                    block and no end command: it stays in its boot loader, the port is\n"
    "                    closed and the run fails, naming both sizes.\n"
    "  --record FILE     append one line of JSON per board to FILE (made when missing): the\n"
    "                    time, the port and what it leads to, the container and the SHA-256\n"
    "                    of its image, the bytes written, the read-back, the time of each\n"
    "                    step and the outcome. FILE may be a file, a pipe a program reads or\n"
    "                    a terminal (/dev/stdout too). Each line is written whole, and in a\n"
    "                    file it is on the disk before the next board starts; several\n"
    "                    stations may share one file.\n"
    "\n"
    "Progress goes to standard error. With one port: a bar with percent, bytes and rate on a\n"
    "terminal, one line a step otherwise. With several, or in station mode: one live line\n"
    "per board on a terminal, otherwise one line per step per board, each beginning with\n"
    "the port. Results go to standard output: with several ports, one summary line per port\n"
    "at the end; in station mode, one line per board as it ends and the counts at the end.\n"
    "Ctrl-C or SIGTERM closes the ports and stops (in station mode, after the grace time);\n"
    "a second Ctrl-C ends at once.\n"
    "\n"
    "Exit status: 0 every board passed every step (and the read-back matched); 1 the\n"
    "container did not open, a port could not be opened, a step failed or timed out, the\n"
    "read-back differed, the image did not fit, or the record could not be written; 2 wrong\n"
    "command line; 130 stopped by Ctrl-C (SIGINT); 143 stopped by SIGTERM. Station mode ends\n"
    "with 0 when no board failed, else 1, whatever stopped it.\n";

using Step = SerialUpgrade::Step;
using Outcome = SerialUpgrade::Outcome;

// The container, opened and checked with the built-in key: the image, or the loader's code.
int load_image(const std::string &path, FlashImage *image)
{
    // The result code is returned in both cases, but *image is filled only when the container
    // opened, so the caller must compare the code with FW_OK before using the image.
    const FirmwareImage loaded = firmware_open(path.c_str());
    if (loaded.ok()) {
        // This QByteArray constructor copies the bytes, which is needed because `loaded` is gone
        // once the function returns.
        image->bytes = QByteArray(reinterpret_cast<const char *>(loaded.image()), loaded.image_size());
        // Only the file name is kept: /srv/fw/a.gxf becomes a.gxf.
        image->container =
            QFileInfo(QString::fromLocal8Bit(path.c_str())).fileName().toLocal8Bit().toStdString();
        // Taken over the opened image and not over the container file, so two containers holding
        // the same image give the same digest.
        image->sha256_hex =
            QCryptographicHash::hash(image->bytes, QCryptographicHash::Sha256).toHex().toStdString();
    }
    return loaded.result();
}

// What the user sees on standard error while one board's upgrade runs.
class Progress
{
public:
    explicit Progress(bool terminal) : m_terminal(terminal) {}

    // Announces a step with one line, on a terminal or not. Idle and Open print nothing and leave
    // the current step and its clock as they were.
    void step(Step step, const std::string &detail)
    {
        // Comes first because a bar leaves the cursor at its end, and the next text would run on
        // from there.
        end_bar();
        if (step == Step::Idle || step == Step::Open)
            return;
        fprintf(stderr, "%s%s\n", flash_step_name(step), detail.c_str());
        // Restarted with each announced step, so the rate shown by percent() covers the write or
        // the read-back alone and not the erase before it.
        m_clock.start();
        m_step = step;
    }

    // Blocks done of a write or read-back, as a percentage of `total` bytes.
    void percent(int procent, qint64 total)
    {
        // Outside these two steps a percentage has no bytes to speak of, and without a terminal
        // the redrawn line would fill a log.
        if (!m_terminal || (m_step != Step::Writing && m_step != Step::Verifying))
            return;
        // `total` is 64 bits wide because the product can outgrow an int: 30000000 bytes times 100
        // is 3000000000. The count is worked out from the percentage, so it moves in hundredths of
        // the total and is not an exact byte position.
        const qint64 done = total * procent / 100;
        const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
        // The clock may still read zero at the first call, and the test avoids dividing by it.
        const double rate = seconds > 0 ? double(done) / 1024.0 / seconds : 0.0;
        const int width = 30;
        // 45 percent fills 45 * 30 / 100 = 13 places and leaves 17 blank. `procent` must stay
        // within 0 to 100; beyond that one of the two counts would turn negative and become a huge
        // size_t.
        const int filled = procent * width / 100;
        // The carriage return draws each bar over the last one. The blank at the end wipes out the
        // leftover character when the rate loses a digit, as from 100.0 to 99.9.
        fprintf(stderr, "\r[%s%s] %3d%%  %lld/%lld bytes  %.1f KiB/s ",
                std::string(size_t(filled), '#').c_str(), std::string(size_t(width - filled), ' ').c_str(),
                procent, static_cast<long long>(done), static_cast<long long>(total), rate);
        fflush(stderr);
        m_bar_shown = true;
    }

    // Has to be called before other text goes to standard error. Calling it with no bar on the
    // screen, or twice, does nothing.
    void end_bar()
    {
        if (m_bar_shown)
            fputc('\n', stderr);
        m_bar_shown = false;
    }

private:
    bool m_terminal;
    // True while the cursor stands at the end of a bar that has no newline yet.
    bool m_bar_shown = false;
    // The last step announced; it decides whether percent() draws.
    Step m_step = Step::Idle;
    QElapsedTimer m_clock;
};

// One board, as gxtool flash has always shown it.
int flash_one(const CommandLine &cl, const std::string &path, const std::string &port,
              const FlashImage &image, const FlashSettings &settings, RecordFile &record)
{
    // cmd_flash has to create the application before calling this function.
    QCoreApplication *app = QCoreApplication::instance();
    FlashBoard board(port, image, settings);
    Progress progress(stderr_is_terminal());
    // The callbacks hold references to locals of this function. That works because the event loop
    // that calls them also runs inside it, and they are set before start() so that no early event
    // is missed.
    board.on_step = [&](Step step) {
        std::string detail;
        if (step == Step::Opening)
            detail = " " + port;
        else if (step == Step::Entering)
            detail =
                " (up to " + std::to_string(settings.wait_s) + " s; reset the device if it does not answer)";
        else if (step == Step::Writing)
            detail = " " + std::to_string(board.engine().write_size()) + " bytes";
        progress.step(step, detail);
    };
    // The total is the size being written and not the size of the image, since a truncated run
    // writes less.
    board.on_progress = [&] { progress.percent(board.percent(), board.engine().write_size()); };
    board.on_truncated = [&](int erased, int whole) {
        progress.end_bar();
        fprintf(stderr,
                "gxtool flash: warning: the device erased %d bytes but the image has %d bytes; "
                "only the first %d bytes are written\n",
                erased, whole, erased);
    };
    // This is what ends exec() below; without it the function would not return after the board is
    // done.
    board.on_finished = [app] { app->quit(); };
    int stopped_by = 0;
    // The handler notes the status and asks the board to stop, but does not quit the loop itself.
    // The loop runs on until on_finished, which leaves the board time to wind up.
    watch_stop_signals(app, [&](int status) {
        stopped_by = status;
        board.stop(BoardStop::Signal);
    });

    // Returns before the event loop is entered, since a run that never began may never report its
    // end. No record line is written in this case.
    if (!board.start())
        return cl.fail("the upgrade could not start");
    app->exec();
    progress.end_bar();

    // Appended before the outcome is looked at, so a failed or stopped board gets its line as
    // well.
    std::string record_error;
    if (record.is_open())
        record_error = record.append(board.record_json());
    // Only printed here, with the returned status ignored. A record error turns a passed run into
    // status 1 further down, but does not replace the status of a stop signal.
    if (!record_error.empty())
        cl.fail(record_error);
    // Both tests are needed: a signal may arrive without being what ended the board, for instance
    // when it was already finishing. The board's own result then decides the status.
    if (stopped_by != 0 && board.stopped_by() == BoardStop::Signal) {
        cl.fail(board.result_text());
        return stopped_by;
    }
    if (!board.passed())
        return cl.fail(board.result_text());
    // The result goes to standard output and progress to standard error, so a script can capture
    // one without the other.
    fprintf(stdout, "%s: %d bytes written%s to %s\n", path.c_str(), board.engine().write_size(),
            settings.verify ? " and verified" : "", port.c_str());
    return record_error.empty() ? GXTOOL_OK : GXTOOL_FAILED;
}

} // namespace

int cmd_flash(int argc, char **argv)
{
    CommandLine cl(kName, kUsage, kHelp);
    cl.path_option("port").value_option("wait").flag("verify").flag("allow-truncate");
    cl.flag("watch").path_option("match").value_option("grace").path_option("record");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    const std::vector<std::string> ports = cl.values("port");
    const bool watch = cl.has("watch");
    // Station mode and named ports exclude each other, and one of the two is required. The check
    // after these names the stray option, --match before --grace when both are there.
    if (watch && !ports.empty())
        return cl.usage_error("--watch finds its ports by --match; give no --port with it");
    if (!watch && ports.empty())
        return cl.usage_error("--port <device> is required (or --watch --match <pattern>)");
    if (!watch && (cl.has("match") || cl.has("grace")))
        return cl.usage_error(std::string("--") + (cl.has("match") ? "match" : "grace") +
                              " goes with --watch");
    // Two engines on one device would interleave two images in its flash, so ports are
    // told apart by the device they lead to (links followed), not by their text.
    std::map<std::string, std::string> first_by_device;
    for (const std::string &port : ports) {
        // `--port=` gives an empty value that parsing lets through.
        if (port.empty())
            return cl.usage_error("--port needs a device path");
        std::string device = file_identity(port.c_str());
        // The prefix keeps a path that leads nowhere from being taken for a device identity, while
        // the same path given twice still collides.
        if (device.empty()) // leads nowhere yet: opening it will say so
            device = "path " + port;
        // emplace does not replace an entry, so when `added` is false `first` holds the earlier
        // port. With /dev/ttyUSB0 and then a link to it, both give one identity, and the message
        // below can name the two as typed.
        const auto [first, added] = first_by_device.emplace(device, port);
        if (added)
            continue;
        if (first->second == port)
            return cl.usage_error("--port " + port + " is given twice");
        return cl.usage_error("--port " + first->second + " and --port " + port + " lead to one device, " +
                              device_path(port) + "; give each device once");
    }
    if (int(ports.size()) > FLASH_MAX_BOARDS)
        return cl.usage_error("at most " + std::to_string(FLASH_MAX_BOARDS) + " ports in one run");
    // Stays unused without --watch.
    DevicePattern pattern;
    if (watch) {
        const std::string *match = cl.value("match");
        if (!match)
            return cl.usage_error("--watch needs --match <pattern>, e.g. --match '/dev/ttyUSB*'");
        // An empty text means the pattern was accepted and `pattern` is ready for the station.
        const std::string mistake = parse_device_pattern(*match, &pattern);
        if (!mistake.empty())
            return cl.usage_error(mistake);
    }
    // Also catches a pattern the shell expanded: with --match /dev/ttyUSB* unquoted and two
    // adapters present, the second path becomes a positional argument beside the container.
    if (cl.positional().size() != 1)
        return cl.usage_error("expected one container file");
    FlashSettings settings;
    if (const std::string *wait = cl.value("wait")) {
        // number_in_range writes its result only on success, so wait_s holds either the default
        // from FlashSettings or a checked value.
        if (!number_in_range(*wait, 1, 86400, &settings.wait_s))
            return cl.usage_error("--wait must be a number of seconds from 1 to 86400");
    }
    int grace_s = 60;
    if (const std::string *grace = cl.value("grace")) {
        // Zero is allowed and gives running boards no time to finish after a stop signal.
        if (!number_in_range(*grace, 0, 3600, &grace_s))
            return cl.usage_error("--grace must be a number of seconds from 0 to 3600");
    }
    // Null means no record was asked for. `record` below then stays closed, and flash_one tests
    // is_open() before appending.
    const std::string *record_path = cl.value("record");
    if (record_path && record_path->empty())
        return cl.usage_error("--record needs a file");
    const std::string &path = cl.positional()[0];
    settings.verify = cl.has("verify");
    settings.allow_truncate = cl.has("allow-truncate");

    FlashImage image;
    const int loaded = load_image(path, &image);
    if (loaded != FW_OK)
        return cl.fail(path + ": the container does not open: " + std::to_string(loaded) + " (" +
                       firmware_result_text(loaded) + "); nothing was sent");
    // A container can open properly and still hold nothing; going on would mean an erase with no
    // image to write after it.
    if (image.bytes.isEmpty())
        return cl.fail(path + ": the container holds an empty image; nothing was sent");
    // Opened before a board is started, so a record that cannot be written stops the run while the
    // devices are still unchanged.
    RecordFile record;
    if (record_path) {
        const std::string error = record.open(*record_path);
        if (!error.empty())
            return cl.fail(error + "; nothing was sent");
    }

    // QCoreApplication keeps referring to argc and argv for as long as it lives, so both are
    // declared before it and outlive it. Only the program name is passed, which keeps Qt from
    // interpreting gxtool's own options.
    int app_argc = 1;
    char *app_argv[] = {argv[0], nullptr};
    QCoreApplication app(app_argc, app_argv);
    // The worker's trace lines are for the window's developers (QT_LOGGING_RULES still
    // turns them on); here they would only break up the progress lines.
    QLoggingCategory::setFilterRules(QStringLiteral("flashpost.iap.debug=false"));
    // Static, so the text is still there whenever the second signal comes.
    static const char at_once[] = "gxtool flash: ended at once; running boards were cut off mid-way\n";
    end_at_once_on_second_signal(at_once);
    // The match value was found present when the pattern was parsed, so it can be dereferenced
    // here.
    if (watch)
        return flash_station(*cl.value("match"), pattern, grace_s, image, settings, record);
    if (ports.size() > 1)
        return flash_ports(ports, image, settings, record);
    // Exactly one port is left at this point: none at all was refused earlier and several went to
    // flash_ports.
    return flash_one(cl, path, ports.front(), image, settings, record);
}
