/*
 * Runs the upgrade of one board through a SerialUpgrade engine and reports it as text and as a
 * JSON record. The constructor configures the engine and connects its signals; start() then
 * identifies the device and starts the clock and the engine. From there the signals drive the
 * state: step changes add up the time per step, and the finished signal freezes the total. stop()
 * ends a run early and keeps the reason, which result_text and record_json combine with the
 * engine's outcome.
 */
#include "flash_board.h"

#include "platform.h"
#include "serial_ports.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

using Step = SerialUpgrade::Step;
using Outcome = SerialUpgrade::Outcome;

namespace {

// The names of the steps in a record's "steps_ms".
const char *step_key(Step step)
{
    // Null marks a step that is not timed. step_changed tests for it before it adds to m_step_ms,
    // which is why record_json can use the key of every entry there unchecked.
    switch (step) {
    case Step::Opening: return "open";
    case Step::Entering: return "enter";
    case Step::Erasing: return "erase";
    case Step::Writing: return "write";
    case Step::Verifying: return "verify";
    case Step::Ending: return "end";
    case Step::Closing: return "close";
    case Step::Open:
    case Step::Idle: break;
    }
    return nullptr;
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

const char *outcome_key(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Success: return "success";
    case Outcome::OpenFailed: return "open_failed";
    case Outcome::EnterFailed: return "enter_failed";
    case Outcome::EraseFailed: return "erase_failed";
    case Outcome::WriteFailed: return "write_failed";
    case Outcome::VerifyFailed: return "verify_failed";
    case Outcome::EndFailed: return "end_failed";
    case Outcome::TimedOut: return "timed_out";
    case Outcome::TooLarge: return "too_large";
    case Outcome::Stopped: return "stopped";
    case Outcome::None: break;
    }
    // Stands in a record made while the engine has no outcome yet.
    return "unfinished";
}

// Four lower-case hexadecimal digits with leading zeros: 26 gives 001a.
QString hex4(uint16_t value) { return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')); }

} // namespace

const char *flash_step_name(Step step)
{
    // The wording has to read on after "timed out " and "while ", where result_text puts it.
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

std::string device_path(const std::string &path)
{
    // Follows symbolic links, so different links to one device give the same path. The result is
    // empty when the path does not exist, which identify_device relies on.
    return QFileInfo(QString::fromLocal8Bit(path.c_str())).canonicalFilePath().toLocal8Bit().toStdString();
}

DeviceIdentity identify_device(const std::string &path)
{
    DeviceIdentity identity;
    identity.key = file_identity(path.c_str());
    identity.device = device_path(path);
    // Without a resolved path there is nothing to look up USB details for, so only the key is
    // filled in. start() goes on regardless and leaves it to the engine to report a port that
    // cannot be opened.
    if (identity.device.empty())
        return identity;
    const usb_details usb = usb_details_of(identity.device);
    identity.usb_serial = usb.serial;
    identity.usb_vendor = usb.vendor_id;
    identity.usb_product = usb.product_id;
    return identity;
}

FlashBoard::FlashBoard(std::string port, const FlashImage &image, const FlashSettings &settings)
    : m_port(std::move(port)), m_image(image), m_settings(settings)
{
    SerialUpgrade::TimeLimits limits;
    // The wait is given in seconds and the engine counts milliseconds: 30 becomes 30000.
    // result_text quotes these limits when a step times out, so change both places together.
    limits.enter_ms = settings.wait_s * 1000;
    limits.erase_ms = FLASH_ERASE_LIMIT_MS;
    limits.block_ms = FLASH_ANSWER_LIMIT_MS;
    limits.end_ms = FLASH_ANSWER_LIMIT_MS;
    m_engine.set_time_limits(limits);
    m_engine.set_verify(settings.verify);
    m_engine.set_allow_truncate(settings.allow_truncate);
    m_engine.set_image(image.bytes);
    // The handlers capture `this` without a context object, so the board must stay at the same
    // address for as long as the engine can emit signals.
    QObject::connect(&m_engine, &SerialUpgrade::step_changed, [this](Step step) { step_changed(step); });
    QObject::connect(&m_engine, &SerialUpgrade::progress, [this](int percent) {
        m_percent = percent;
        if (on_progress)
            on_progress();
    });
    QObject::connect(&m_engine, &SerialUpgrade::truncated, [this](int erased, int whole) {
        if (on_truncated)
            on_truncated(erased, whole);
    });
    QObject::connect(&m_engine, &SerialUpgrade::finished, [this](Outcome) {
        m_running = false;
        m_finished = true;
        // Set before on_finished runs, so a summary or record made inside that callback already
        // has the final time.
        m_end_ms = m_clock.elapsed();
        if (on_finished)
            on_finished();
    });
}

FlashBoard::~FlashBoard() = default;

bool FlashBoard::start()
{
    // Read before the engine opens the port, so the record can still name a device that goes away
    // during the run.
    m_identity = identify_device(m_port);
    // Has to come before the engine's start: a step change emitted from inside that call already
    // reads this clock.
    m_clock.start();
    m_running = m_engine.start(QString::fromLocal8Bit(m_port.c_str()));
    return m_running;
}

void FlashBoard::stop(BoardStop why)
{
    // After the end answer the port is only closing: a signal or an unplugged device then
    // changes nothing that happened to the board, and the engine closes the port anyway.
    if (!m_running || m_stop != BoardStop::None || m_engine.outcome() != Outcome::None)
        return;
    // The first reason wins, as the test above turns later calls away. Reason and step are stored
    // before the engine is stopped, because stopping it may change its step and run on_finished,
    // which may ask for the result text.
    m_stop = why;
    m_stop_step = m_engine.step();
    m_engine.stop();
}

void FlashBoard::step_changed(Step step)
{
    const qint64 now = m_clock.elapsed();
    // The time since the last change belongs to the step being left. If Entering begins at 120 ms
    // and Erasing at 900 ms, "enter" gets 780. A step still running therefore has no share of its
    // current stretch in m_step_ms.
    if (step_key(m_step))
        m_step_ms[m_step] += now - m_step_start_ms;
    if (m_step == Step::Writing)
        m_write_ms += now - m_step_start_ms;
    m_step = step;
    m_step_start_ms = now;
    // Writing and reading back each count their percentage from zero; during other steps the last
    // figure stays.
    if (step == Step::Writing || step == Step::Verifying)
        m_percent = 0;
    if (on_step)
        on_step(step);
}

double FlashBoard::write_rate_kib_s() const
{
    // m_write_ms grows only when Writing is left, so the running stretch is added here to give a
    // live rate. 65536 bytes in 4000 ms are 16 KiB/s; with no time passed the rate is 0 instead of
    // a division by zero.
    qint64 ms = m_write_ms;
    if (m_step == Step::Writing)
        ms += m_clock.elapsed() - m_step_start_ms;
    return ms > 0 ? m_engine.bytes_written() / 1024.0 / (ms / 1000.0) : 0.0;
}

double FlashBoard::seconds() const
{
    // A clock that was never started has no usable elapsed time. After that check, a negative
    // m_end_ms means that the run has not finished and the time is still counting.
    if (!m_clock.isValid())
        return 0;
    return (m_end_ms >= 0 ? m_end_ms : m_clock.elapsed()) / 1000.0;
}

std::string FlashBoard::result_text() const
{
    const SerialUpgrade &e = m_engine;
    // Outcomes that explain themselves return from this switch. Stopped and None drop through to
    // the reason kept by stop(), so a run that failed by itself is never described by a stop
    // reason.
    switch (e.outcome()) {
    case Outcome::Success:
        return std::to_string(e.write_size()) + " bytes written" + (m_settings.verify ? " and verified" : "");
    case Outcome::OpenFailed:
        return "cannot open " + m_port + " (check the path and that this user may use it: 'gxtool ports')";
    case Outcome::EnterFailed: return "the device did not enter its boot loader (the line went away)";
    case Outcome::EraseFailed: return "the erase failed (the line went away)";
    case Outcome::WriteFailed: return "writing the image failed (a block was refused or the line went away)";
    case Outcome::VerifyFailed:
        // A negative offset means that no difference was found, so the read-back itself failed and
        // the text must not claim that the flash is wrong.
        if (e.mismatch_offset() >= 0)
            return "verification failed: the flash differs from the image at offset " +
                   std::to_string(e.mismatch_offset()) + "; the end command was not sent";
        return "verification failed: the flash could not be read back; the end command was not sent";
    case Outcome::EndFailed: return "the device did not confirm the end of the upgrade";
    case Outcome::TooLarge:
        return "the device erased " + std::to_string(e.erased_size()) + " bytes but the image has " +
               std::to_string(m_image.bytes.size()) +
               " bytes; nothing was written and the device stays in its boot loader (give "
               "--allow-truncate to write only what fits)";
    case Outcome::TimedOut: {
        const Step step = e.timed_out_step();
        std::string text = std::string("timed out ") + flash_step_name(step) + ": no answer within ";
        // Opening and Entering are both reported with the user's --wait, the one limit that can be
        // changed from the command line, hence the advice in this branch only.
        if (step == Step::Opening || step == Step::Entering)
            text += std::to_string(m_settings.wait_s) +
                    " s (reset the device into its boot loader, or give a longer --wait)";
        else if (step == Step::Erasing)
            text += std::to_string(FLASH_ERASE_LIMIT_MS / 1000) + " s";
        else
            text += std::to_string(FLASH_ANSWER_LIMIT_MS / 1000) + " s";
        return text + "; the port is closed";
    }
    case Outcome::Stopped:
    case Outcome::None: break;
    }
    // Only a run that stop() cut short has a reason of its own.
    switch (m_stop) {
    case BoardStop::Signal:
        return "upgrade interrupted; the port is closed and the device may hold part of the image";
    case BoardStop::Unplugged:
        return std::string("the device went away while ") + flash_step_name(m_stop_step);
    case BoardStop::Grace:
        return std::string("stopped while ") + flash_step_name(m_stop_step) +
               ": the grace time ran out; the port is closed and the device may hold part of the image";
    case BoardStop::None: break;
    }
    return "the upgrade stopped before its end";
}

std::string FlashBoard::summary_line() const
{
    if (passed())
        return m_port + ": passed, " + result_text() + " in " + seconds_text(seconds());
    return m_port + ": FAILED, " + result_text() + " (" + std::to_string(m_engine.bytes_written()) +
           " bytes written, " + seconds_text(seconds()) + ")";
}

std::string FlashBoard::record_json() const
{
    QJsonObject o;
    // The time at which the record is made, not the start of the run.
    o["time"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    o["station"] = QSysInfo::machineHostName();
    o["port"] = QString::fromLocal8Bit(m_port.c_str());
    // What is unknown is written as null instead of being left out, so the top-level keys are the
    // same in every record.
    o["device"] = m_identity.device.empty() ? QJsonValue()
                                            : QJsonValue(QString::fromLocal8Bit(m_identity.device.c_str()));
    o["usb_serial"] =
        m_identity.usb_serial ? QJsonValue(QString::fromStdString(*m_identity.usb_serial)) : QJsonValue();
    o["usb_vendor"] = m_identity.usb_vendor ? QJsonValue(hex4(*m_identity.usb_vendor)) : QJsonValue();
    o["usb_product"] = m_identity.usb_product ? QJsonValue(hex4(*m_identity.usb_product)) : QJsonValue();
    o["container"] = QString::fromLocal8Bit(m_image.container.c_str());
    o["image_sha256"] = QString::fromStdString(m_image.sha256_hex);
    o["image_bytes"] = m_image.bytes.size();
    o["bytes_written"] = m_engine.bytes_written();
    // The flash was read back whole when the run got past that step, or when the
    // comparison found a difference; a failed read-back tells nothing of the flash.
    const bool verified = m_settings.verify && m_step_ms.count(Step::Ending) > 0;
    const bool differed = m_engine.outcome() == Outcome::VerifyFailed && m_engine.mismatch_offset() >= 0;
    o["read_back"] = verified || differed;
    // Three answers: true for a match, false for a difference found, and null when verifying was
    // off or the flash was not read back whole.
    o["read_back_matched"] = verified ? QJsonValue(true) : differed ? QJsonValue(false) : QJsonValue();
    QJsonObject steps;
    for (const auto &[step, ms] : m_step_ms)
        steps[step_key(step)] = ms;
    o["steps_ms"] = steps;
    o["total_ms"] = qint64(seconds() * 1000);
    QString outcome = QString::fromLatin1(outcome_key(m_engine.outcome()));
    // The engine knows only that it was stopped, so the reason from stop() replaces the general
    // word. With any other outcome a stop reason is ignored, as in result_text.
    if (m_engine.outcome() == Outcome::Stopped) {
        switch (m_stop) {
        case BoardStop::Signal: outcome = QStringLiteral("interrupted"); break;
        case BoardStop::Unplugged: outcome = QStringLiteral("unplugged"); break;
        case BoardStop::Grace: outcome = QStringLiteral("grace_ran_out"); break;
        case BoardStop::None: break;
        }
    }
    o["outcome"] = outcome;
    // The text can contain the port path, which is in the local encoding, so it is converted the
    // same way as "port" above.
    o["text"] = QString::fromLocal8Bit(result_text().c_str());
    // Compact form puts the record on one line without a line end. QJsonObject keeps its keys
    // sorted, so the order of the assignments above does not show in the output.
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}
