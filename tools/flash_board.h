// One board's upgrade for gxtool flash: the serial upgrade engine on one port, with what a
// person or a record file wants to know of the run afterwards (the time of each step, the
// bytes the device took, why it failed) in words and as one JSON line.
#pragma once

#include "serialupgrade.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// The image every board of a run receives, opened once.
struct FlashImage {
    QByteArray bytes;       // deciphered, without the pad that rounds up the last block
    std::string container;  // the container's file name, as the record names it
    std::string sha256_hex; // of `bytes`
};

// What applies to every board of a run.
struct FlashSettings {
    int wait_s = 30; // for the boot loader to answer (the user may reset the board by hand)
    bool verify = false;
    bool allow_truncate = false;
};

// Where a serial device leads, as far as the system knows it.
struct DeviceIdentity {
    std::string device; // the device node the path resolves to; empty when it is gone
    std::string key;    // file_identity() of the path: equal for two paths to one device
    std::optional<std::string> usb_serial;
    std::optional<uint16_t> usb_vendor;
    std::optional<uint16_t> usb_product;
};

// The device node `path` leads to, symbolic links (/dev/serial/by-id/...) resolved; empty
// when it leads nowhere.
std::string device_path(const std::string &path);
// device_path(), with the USB details of the device it leads to.
DeviceIdentity identify_device(const std::string &path);

// Why a board's run ended other than by its own steps.
enum class BoardStop {
    None,
    Signal,    // Ctrl-C or SIGTERM
    Unplugged, // its device went away
    Grace,     // the grace time after a stop signal ran out
};

class FlashBoard
{
public:
    FlashBoard(std::string port, const FlashImage &image, const FlashSettings &settings);
    ~FlashBoard();
    FlashBoard(const FlashBoard &) = delete;
    FlashBoard &operator=(const FlashBoard &) = delete;

    // Called in the event loop's thread: at each step, each progress report, and once
    // when the run is over (the port closed).
    std::function<void(SerialUpgrade::Step)> on_step;
    std::function<void()> on_progress;
    std::function<void()> on_finished;
    // The device erased less than the image and --allow-truncate lets the run go on.
    std::function<void(int erased, int image)> on_truncated;

    // Starts the run; false when the engine refused (never for a fresh board).
    bool start();
    // Ends the run early; the port closes and the run counts as failed for `why`. Once
    // the run's outcome is known (the end answer is in, or a step failed) it only closes
    // the port, and the outcome stands.
    void stop(BoardStop why);

    const std::string &port() const { return m_port; }
    const SerialUpgrade &engine() const { return m_engine; }
    bool running() const { return m_running; }
    bool finished() const { return m_finished; }
    bool passed() const { return m_engine.outcome() == SerialUpgrade::Outcome::Success; }
    // What stop() ended the run for; None when stop() changed nothing.
    BoardStop stopped_by() const { return m_stop; }
    const DeviceIdentity &identity() const { return m_identity; } // from start()
    int percent() const { return m_percent; }
    double write_rate_kib_s() const; // image bytes accepted per second of the write step
    double seconds() const;          // from start to the end (or to now while running)

    // What the run did, in words: "262144 bytes written and verified", or why it failed
    // (the sentence gxtool flash prints after "gxtool flash: ").
    std::string result_text() const;
    // One line for a summary: "<port>: passed, ..." or "<port>: FAILED, ...".
    std::string summary_line() const;
    // The run as one line of JSON (no line end), for --record.
    std::string record_json() const;

private:
    void step_changed(SerialUpgrade::Step step);

    std::string m_port;
    const FlashImage &m_image;
    FlashSettings m_settings;
    DeviceIdentity m_identity;
    SerialUpgrade m_engine;
    bool m_running = false;
    bool m_finished = false;
    BoardStop m_stop = BoardStop::None;
    SerialUpgrade::Step m_stop_step = SerialUpgrade::Step::Idle; // where stop() found it
    int m_percent = 0;
    QElapsedTimer m_clock;
    qint64 m_end_ms = -1;
    qint64 m_step_start_ms = 0;
    qint64 m_write_ms = 0; // the write step so far
    SerialUpgrade::Step m_step = SerialUpgrade::Step::Idle;
    std::map<SerialUpgrade::Step, qint64> m_step_ms;
};

// What a step is called in progress lines: "erasing", "writing".
const char *flash_step_name(SerialUpgrade::Step step);

// The longest waits for an answer that gxtool flash allows, in milliseconds.
constexpr int FLASH_ERASE_LIMIT_MS = 120 * 1000; // a large flash erases for tens of seconds
constexpr int FLASH_ANSWER_LIMIT_MS = 5 * 1000;  // a block or the end answer: milliseconds normally
