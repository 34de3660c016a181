// gxtool flash: the window's automatic serial upgrade from a shell, through the same
// engine, with time limits, an optional read-back check and an exit status a script can
// act on.
#include "cli.h"
#include "commands.h"
#include "interactive.h"

#include "firmware.h"
#include "opener.h"
#include "serialupgrade.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kName[] = "flash";
const char kUsage[] =
    "usage: gxtool flash --port <device> [--verify] [--wait <seconds>] [--allow-truncate] <file.gxf>";

const char kHelp[] =
    "\n"
    "Upgrades a device through its serial boot loader, as flashpost's Upgrade button does:\n"
    "opens the port, enters the boot loader, erases, writes the image, sends the end\n"
    "command and closes the port. The container is opened and checked with the key built\n"
    "into flashpost first; one that does not open sends nothing.\n"
    "\n"
    "  --port DEVICE     the serial port, e.g. /dev/ttyUSB0 (any serial device path, a\n"
    "                    pseudo-terminal included); 'gxtool ports' lists them\n"
    "  --wait SECONDS    how long to wait for the device to enter its boot loader, so it\n"
    "                    can be reset by hand (1 to 86400, default 30). Later answers have\n"
    "                    their own limits: 120 s for the erase, 5 s for each block and for\n"
    "                    the end command.\n"
    "  --verify          after the write, read the flash back and compare it byte for byte\n"
    "                    with the image before the end command; a difference names its\n"
    "                    first offset and the end command is not sent\n"
    "  --allow-truncate  accept a device that erased less than the image: only what fits\n"
    "                    is written, as flashpost does. Without it the run still writes what\n"
    "                    fits, warns with both sizes and exits with status 1.\n"
    "\n"
    "Progress goes to standard error: a bar with percent, bytes and rate on a terminal, one\n"
    "line a step otherwise. Ctrl-C or SIGTERM closes the port and stops.\n"
    "\n"
    "Exit status: 0 every step succeeded (and the read-back matched); 1 the container did\n"
    "not open, the port could not be opened, a step failed or timed out, the read-back\n"
    "differed, or the image was cut; 2 wrong command line; 130 stopped by Ctrl-C (SIGINT);\n"
    "143 stopped by SIGTERM.\n";

constexpr int ERASE_LIMIT_MS = 120 * 1000; // a large flash erases for tens of seconds
constexpr int ANSWER_LIMIT_MS = 5 * 1000;  // a block or the end answer: milliseconds normally

using Step = SerialUpgrade::Step;
using Outcome = SerialUpgrade::Outcome;

const char *step_name(Step step)
{
    switch (step) {
    case Step::Opening: return "opening the port";
    case Step::Entering: return "entering the boot loader";
    case Step::Erasing: return "erasing";
    case Step::Writing: return "writing";
    case Step::Verifying: return "reading the flash back";
    case Step::Ending: return "ending the upgrade";
    case Step::Closing: return "closing the port";
    case Step::Open:
    case Step::Idle: break;
    }
    return "idle";
}

// The container, opened and checked with the built-in key: the image, or the loader's code.
int load_image(const std::string &path, QByteArray *image)
{
    container_opener opener;
    unsigned char *buffer = nullptr;
    int size = 0;
    unsigned char *data = nullptr;
    int length = 0;
    const int result = opener.load(path.c_str(), &buffer, &size, &data, &length);
    if (result == FW_OK)
        *image = QByteArray(reinterpret_cast<const char *>(data), length);
    free(buffer);
    return result;
}

// What the user sees on standard error while the upgrade runs.
class Progress
{
public:
    explicit Progress(bool terminal) : m_terminal(terminal) {}

    void step(Step step, const std::string &detail)
    {
        end_bar();
        if (step == Step::Idle || step == Step::Open)
            return;
        fprintf(stderr, "%s%s\n", step_name(step), detail.c_str());
        m_clock.start();
        m_step = step;
    }

    // Blocks done of a write or read-back, as a percentage of `total` bytes.
    void percent(int procent, qint64 total)
    {
        if (!m_terminal || (m_step != Step::Writing && m_step != Step::Verifying))
            return;
        const qint64 done = total * procent / 100;
        const double seconds = double(m_clock.nsecsElapsed()) / 1e9;
        const double rate = seconds > 0 ? double(done) / 1024.0 / seconds : 0.0;
        const int width = 30;
        const int filled = procent * width / 100;
        fprintf(stderr, "\r[%s%s] %3d%%  %lld/%lld bytes  %.1f KiB/s ",
                std::string(size_t(filled), '#').c_str(), std::string(size_t(width - filled), ' ').c_str(),
                procent, static_cast<long long>(done), static_cast<long long>(total), rate);
        fflush(stderr);
        m_bar_shown = true;
    }

    void end_bar()
    {
        if (m_bar_shown)
            fputc('\n', stderr);
        m_bar_shown = false;
    }

private:
    bool m_terminal;
    bool m_bar_shown = false;
    Step m_step = Step::Idle;
    QElapsedTimer m_clock;
};

} // namespace

int cmd_flash(int argc, char **argv)
{
    command_line cl(kName, kUsage, kHelp);
    cl.value_option("port").value_option("wait").flag("verify").flag("allow-truncate");
    if (const std::optional<int> done = cl.parse(argc, argv))
        return *done;
    const std::string *port = cl.value("port");
    if (!port || port->empty())
        return cl.usage_error("--port <device> is required");
    if (cl.positional().size() != 1)
        return cl.usage_error("expected one container file");
    int wait_s = 30;
    if (const std::string *wait = cl.value("wait")) {
        if (!number_in_range(*wait, 1, 86400, &wait_s))
            return cl.usage_error("--wait must be a number of seconds from 1 to 86400");
    }
    const std::string &path = cl.positional()[0];
    const bool verify = cl.has("verify");
    const bool allow_truncate = cl.has("allow-truncate");

    QByteArray image;
    const int loaded = load_image(path, &image);
    if (loaded != FW_OK)
        return cl.fail(path + ": the container does not open: " + std::to_string(loaded) + " (" +
                       firmware_result_text(loaded) + "); nothing was sent");
    if (image.isEmpty())
        return cl.fail(path + ": the container holds an empty image; nothing was sent");

    int app_argc = 1;
    char *app_argv[] = {argv[0], nullptr};
    QCoreApplication app(app_argc, app_argv);
    SerialUpgrade upgrade;
    SerialUpgrade::TimeLimits limits;
    limits.enter_ms = wait_s * 1000;
    limits.erase_ms = ERASE_LIMIT_MS;
    limits.block_ms = ANSWER_LIMIT_MS;
    limits.end_ms = ANSWER_LIMIT_MS;
    upgrade.set_time_limits(limits);
    upgrade.set_verify(verify);
    upgrade.set_image(image);

    Progress progress(stderr_is_terminal());
    int truncated_to = -1;
    int stopped_by = 0;
    QObject::connect(&upgrade, &SerialUpgrade::step_changed, [&](Step step) {
        std::string detail;
        if (step == Step::Opening)
            detail = " " + *port;
        else if (step == Step::Entering)
            detail = " (up to " + std::to_string(wait_s) + " s; reset the device if it does not answer)";
        else if (step == Step::Writing)
            detail = " " + std::to_string(upgrade.write_size()) + " bytes";
        progress.step(step, detail);
    });
    QObject::connect(&upgrade, &SerialUpgrade::progress,
                     [&](int procent) { progress.percent(procent, upgrade.write_size()); });
    QObject::connect(&upgrade, &SerialUpgrade::truncated, [&](int erased, int whole) {
        truncated_to = erased;
        progress.end_bar();
        fprintf(stderr,
                "gxtool flash: warning: the device erased %d bytes but the image has %d bytes; "
                "only the first %d bytes are written\n",
                erased, whole, erased);
    });
    QObject::connect(&upgrade, &SerialUpgrade::finished, &app, [&](Outcome) { app.exit(); });
    watch_stop_signals(&app, [&](int status) {
        stopped_by = status;
        upgrade.stop();
    });

    if (!upgrade.start(QString::fromLocal8Bit(port->c_str())))
        return cl.fail("the upgrade could not start");
    app.exec();
    progress.end_bar();

    const Outcome outcome = upgrade.outcome();
    if (stopped_by != 0 && outcome == Outcome::Stopped) {
        cl.fail("upgrade interrupted; the port is closed and the device may hold part of the image");
        return stopped_by;
    }
    switch (outcome) {
    case Outcome::Success: break;
    case Outcome::OpenFailed:
        return cl.fail("cannot open " + *port +
                       " (check the path and that this user may use it: "
                       "'gxtool ports')");
    case Outcome::EnterFailed:
        return cl.fail("the device did not enter its boot loader (the line went away)");
    case Outcome::EraseFailed: return cl.fail("the erase failed (the line went away)");
    case Outcome::WriteFailed:
        return cl.fail("writing the image failed (a block was refused or the line went away)");
    case Outcome::VerifyFailed:
        if (upgrade.mismatch_offset() >= 0)
            return cl.fail("verification failed: the flash differs from the image at offset " +
                           std::to_string(upgrade.mismatch_offset()) + "; the end command was not sent");
        return cl.fail("verification failed: the flash could not be read back; the end command was not sent");
    case Outcome::EndFailed: return cl.fail("the device did not confirm the end of the upgrade");
    case Outcome::TimedOut: {
        const Step step = upgrade.timed_out_step();
        std::string message = std::string("timed out ") + step_name(step) + ": no answer within ";
        if (step == Step::Opening || step == Step::Entering)
            message += std::to_string(wait_s) +
                       " s (reset the device into its boot loader, or give a longer --wait)";
        else if (step == Step::Erasing)
            message += std::to_string(ERASE_LIMIT_MS / 1000) + " s";
        else
            message += std::to_string(ANSWER_LIMIT_MS / 1000) + " s";
        return cl.fail(message + "; the port is closed");
    }
    case Outcome::Stopped:
    case Outcome::None: return cl.fail("the upgrade stopped before its end");
    }
    if (truncated_to >= 0 && !allow_truncate)
        return cl.fail("the device holds only the first " + std::to_string(truncated_to) +
                       " bytes of the image; give --allow-truncate to accept that");
    fprintf(stdout, "%s: %d bytes written%s to %s\n", path.c_str(), upgrade.write_size(),
            verify ? " and verified" : "", port->c_str());
    return GXTOOL_OK;
}
