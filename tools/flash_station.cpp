#include "flash_station.h"

#include "cli.h"
#include "interactive.h"
#include "platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>

using Step = SerialUpgrade::Step;

namespace {

constexpr int REDRAW_MS = 100; // a live block redrawn more often only flickers
constexpr int SCAN_MS = 200;
// A device node is usable only once udev has given it its group and permissions, a few
// milliseconds after it appears; a board is started when its path has been there this long.
constexpr int SETTLE_MS = 400;

// What the person at the station sees on standard error. On a terminal: lines that stay,
// with a block of live lines below them (one per running board, a status line) redrawn
// in place. On a pipe: only the lines that stay, so a log reads well.
class BoardsView
{
public:
    explicit BoardsView(bool terminal) : m_terminal(terminal)
    {
        if (!m_terminal)
            return;
        m_timer.setInterval(REDRAW_MS);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_dirty)
                redraw();
        });
        m_timer.start();
    }

    bool terminal() const { return m_terminal; }
    // The live lines, asked for at each redraw.
    void set_live(std::function<std::vector<std::string>()> live) { m_live = std::move(live); }
    void changed() { m_dirty = true; }

    // A line that stays, on standard error.
    void say(const std::string &line) { print(stderr, line); }
    // A result, on standard output.
    void result(const std::string &line) { print(stdout, line); }

    // Takes the live block off the screen for good.
    void end()
    {
        m_timer.stop();
        clear();
    }

private:
    void print(FILE *to, const std::string &line)
    {
        clear();
        std::fprintf(to, "%s\n", line.c_str());
        std::fflush(to);
        if (m_terminal)
            redraw();
    }

    void clear()
    {
        if (m_drawn > 0)
            std::fprintf(stderr, "\x1b[%dA\x1b[J", m_drawn);
        m_drawn = 0;
    }

    void redraw()
    {
        m_dirty = false;
        if (!m_live)
            return;
        clear();
        // A line that wraps would throw the count of lines to move up off.
        const size_t width = size_t(std::max(terminal_columns() - 1, 20));
        for (std::string line : m_live()) {
            if (line.size() > width)
                line.resize(width);
            std::fprintf(stderr, "%s\n", line.c_str());
            ++m_drawn;
        }
        std::fflush(stderr);
    }

    bool m_terminal;
    bool m_dirty = false;
    int m_drawn = 0;
    QTimer m_timer;
    std::function<std::vector<std::string>()> m_live;
};

// The live line of a board: its port, its step, and while data moves the percent and rate.
// `width` lines the ports up.
std::string live_line(const FlashBoard &board, size_t width)
{
    const Step step = board.engine().step();
    std::string line =
        board.port() + std::string(width > board.port().size() ? width - board.port().size() : 0, ' ') + "  ";
    if (board.finished())
        return line + (board.passed() ? "passed" : "FAILED");
    line += flash_step_name(step);
    if (step == Step::Writing || step == Step::Verifying) {
        char figures[64];
        std::snprintf(figures, sizeof figures, "  %3d%%", board.percent());
        line += figures;
        if (step == Step::Writing) {
            std::snprintf(figures, sizeof figures, "  %.1f KiB/s", board.write_rate_kib_s());
            line += figures;
        }
    }
    return line;
}

// What a step line on a pipe adds after the step's name.
std::string step_detail(const FlashBoard &board, Step step, const FlashSettings &settings)
{
    if (step == Step::Entering)
        return " (up to " + std::to_string(settings.wait_s) + " s; reset the device if it does not answer)";
    if (step == Step::Writing)
        return " " + std::to_string(board.engine().write_size()) + " bytes";
    return {};
}

// Wires a board to the view: a line per step on a pipe, a redraw on a terminal.
void show_steps(FlashBoard &board, BoardsView &view, const FlashSettings &settings)
{
    board.on_step = [&board, &view, &settings](Step step) {
        view.changed();
        if (!view.terminal() && step != Step::Idle && step != Step::Open)
            view.say(board.port() + ": " + flash_step_name(step) + step_detail(board, step, settings));
    };
    board.on_progress = [&view] { view.changed(); };
}

// Appends the board to the record; false (and a warning said) when it could not be.
bool record_board(RecordFile &record, const FlashBoard &board, BoardsView &view)
{
    if (!record.is_open())
        return true;
    const std::string error = record.append(board.record_json());
    if (error.empty())
        return true;
    view.say("gxtool flash: " + error);
    return false;
}

std::string join(const std::vector<std::string> &items)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace

int flash_ports(const std::vector<std::string> &ports, const FlashImage &image, const FlashSettings &settings,
                RecordFile &record)
{
    QCoreApplication *app = QCoreApplication::instance();
    BoardsView view(stderr_is_terminal());
    std::vector<std::unique_ptr<FlashBoard>> boards;
    size_t finished = 0;
    bool record_failed = false;
    for (const std::string &port : ports) {
        boards.push_back(std::make_unique<FlashBoard>(port, image, settings));
        FlashBoard &board = *boards.back();
        show_steps(board, view, settings);
        board.on_finished = [&, b = &board] {
            if (!record_board(record, *b, view))
                record_failed = true;
            if (!view.terminal())
                view.say(b->summary_line());
            view.changed();
            if (++finished == boards.size())
                app->quit();
        };
    }
    view.set_live([&] {
        size_t width = 0;
        for (const auto &board : boards)
            width = std::max(width, board->port().size());
        std::vector<std::string> lines;
        for (const auto &board : boards)
            lines.push_back(live_line(*board, width));
        return lines;
    });

    int stopped_by = 0;
    watch_stop_signals(app, [&](int status) {
        stopped_by = status;
        view.say("gxtool flash: stopping every board (Ctrl-C again ends at once)");
        for (const auto &board : boards)
            board->stop(BoardStop::Signal);
    });
    for (const auto &board : boards) {
        if (!board->start()) {
            view.end();
            std::fprintf(stderr, "gxtool flash: the upgrade on %s could not start\n", board->port().c_str());
            return GXTOOL_FAILED;
        }
    }
    app->exec();
    view.end();

    std::vector<std::string> failed;
    bool interrupted = false;
    for (const auto &board : boards) {
        std::printf("%s\n", board->summary_line().c_str());
        if (!board->passed())
            failed.push_back(board->port());
        interrupted = interrupted || board->stopped_by() == BoardStop::Signal;
    }
    std::fflush(stdout);
    if (!failed.empty())
        std::fprintf(stderr, "gxtool flash: %zu of %zu boards failed: %s\n", failed.size(), boards.size(),
                     join(failed).c_str());
    // A signal that came when every board was past its end answer stopped nothing.
    if (interrupted)
        return stopped_by;
    return failed.empty() && !record_failed ? 0 : GXTOOL_FAILED;
}

std::string parse_device_pattern(const std::string &pattern, DevicePattern *out)
{
    const QFileInfo info(QString::fromLocal8Bit(pattern.c_str()));
    const QString folder = info.path();
    const QString name = info.fileName();
    if (pattern.empty() || name.isEmpty())
        return "--match needs a device path pattern such as /dev/ttyUSB*";
    if (folder.contains(QLatin1Char('*')) || folder.contains(QLatin1Char('?')) ||
        folder.contains(QLatin1Char('[')))
        return "--match may have wildcards in the file name only, not in its folders: " + pattern;
    out->folder = folder.toLocal8Bit().toStdString();
    out->name = name.toLocal8Bit().toStdString();
    return {};
}

std::vector<std::string> matching_devices(const DevicePattern &pattern)
{
    const QDir folder(QString::fromLocal8Bit(pattern.folder.c_str()));
    // Device nodes count as System entries; links to them are listed by what they lead to.
    const QStringList names =
        folder.entryList({QString::fromLocal8Bit(pattern.name.c_str())},
                         QDir::Files | QDir::System | QDir::Hidden | QDir::CaseSensitive, QDir::Name);
    std::vector<std::string> paths;
    for (const QString &name : names) {
        const QString path = folder.filePath(name);
        if (QFileInfo::exists(path)) // a dangling link leads to no device
            paths.push_back(path.toLocal8Bit().toStdString());
    }
    return paths;
}

namespace {

class Station
{
public:
    Station(std::string pattern_text, const DevicePattern &pattern, int grace_s, const FlashImage &image,
            const FlashSettings &settings, RecordFile &record)
        : m_pattern_text(std::move(pattern_text)), m_pattern(pattern), m_grace_s(grace_s), m_image(image),
          m_settings(settings), m_record(record), m_view(stderr_is_terminal())
    {
        m_clock.start();
        m_scan.setInterval(SCAN_MS);
        QObject::connect(&m_scan, &QTimer::timeout, [this] { scan(); });
        m_grace.setSingleShot(true);
        QObject::connect(&m_grace, &QTimer::timeout, [this] {
            for (auto &[path, board] : m_running)
                board->stop(BoardStop::Grace);
        });
        m_view.set_live([this] { return live(); });
    }

    int run()
    {
        QCoreApplication *app = QCoreApplication::instance();
        watch_stop_signals(app, [this](int) { stop(); });
        m_view.say("gxtool flash: watching for serial devices matching " + m_pattern_text +
                   "; each is flashed once when it appears. Ctrl-C ends (running boards get up to " +
                   std::to_string(m_grace_s) + " s to finish).");
        m_scan.start();
        scan();
        app->exec();
        m_view.end();
        std::printf("passed %d, failed %d\n", m_passed, m_failed);
        std::fflush(stdout);
        return m_failed == 0 && !m_record_failed ? 0 : GXTOOL_FAILED;
    }

private:
    struct Seen {
        qint64 since_ms = 0;
        bool taken = false; // flashed (or being flashed) since it appeared
    };

    void scan()
    {
        const qint64 now = m_clock.elapsed();
        const std::vector<std::string> present = matching_devices(m_pattern);
        for (auto it = m_seen.begin(); it != m_seen.end();) {
            if (std::binary_search(present.begin(), present.end(), it->first)) {
                ++it;
                continue;
            }
            const auto running = m_running.find(it->first);
            if (running != m_running.end())
                running->second->stop(BoardStop::Unplugged);
            it = m_seen.erase(it);
        }
        for (const std::string &path : present) {
            Seen &seen = m_seen.try_emplace(path, Seen{now, false}).first->second;
            // A board still closing from an earlier plug-in is waited for.
            if (seen.taken || m_stopping || now - seen.since_ms < SETTLE_MS || m_running.count(path) ||
                int(m_running.size()) >= FLASH_MAX_BOARDS)
                continue;
            seen.taken = true;
            start(path);
        }
    }

    void start(const std::string &path)
    {
        // Two links to one adapter (a by-id name and a by-path name, say) both match: the
        // device is flashed through the first, and the other counts as taken with it.
        const std::string key = file_identity(path.c_str());
        for (const auto &[other, running] : m_running) {
            if (!key.empty() && running->identity().key == key) {
                m_view.say(path + ": not flashed, as its device " + device_path(path) +
                           " is being flashed through " + other);
                return;
            }
        }
        auto board = std::make_unique<FlashBoard>(path, m_image, m_settings);
        FlashBoard *b = board.get();
        show_steps(*b, m_view, m_settings);
        b->on_finished = [this, b] { finished(b); };
        m_running.emplace(path, std::move(board));
        if (!m_view.terminal())
            m_view.say(path + ": plugged in");
        if (!b->start()) {
            ++m_failed;
            m_view.result(path + ": FAILED, the upgrade could not start");
            m_running.erase(path);
        }
        m_view.changed();
    }

    void finished(FlashBoard *board)
    {
        if (!record_board(m_record, *board, m_view) && !m_record_failed) {
            // A board flashed without its record is a board nobody can account for.
            m_record_failed = true;
            m_stopping = true;
            m_scan.stop();
            m_view.say("gxtool flash: no further board is started, as none could be recorded; the station "
                       "ends once the running boards are done");
        }
        ++(board->passed() ? m_passed : m_failed);
        m_view.result(board->summary_line());
        if (!m_view.terminal())
            m_view.say(count_line());
        m_view.changed();
        // The board's engine is still inside its own report: it goes once that is over.
        const std::string path = board->port();
        QTimer::singleShot(0, [this, path] {
            m_running.erase(path);
            if (m_stopping && m_running.empty())
                QCoreApplication::quit();
        });
    }

    void stop()
    {
        m_stopping = true;
        m_scan.stop();
        if (m_running.empty()) {
            QCoreApplication::quit();
            return;
        }
        m_view.say("gxtool flash: stopping: waiting up to " + std::to_string(m_grace_s) + " s for " +
                   std::to_string(m_running.size()) + " running board(s) (Ctrl-C again ends at once)");
        m_grace.start(m_grace_s * 1000);
        m_view.changed();
    }

    std::string count_line() const
    {
        return "passed " + std::to_string(m_passed) + ", failed " + std::to_string(m_failed);
    }

    std::vector<std::string> live()
    {
        size_t width = 0;
        for (const auto &[path, board] : m_running)
            width = std::max(width, path.size());
        std::vector<std::string> lines;
        for (const auto &[path, board] : m_running)
            if (!board->finished())
                lines.push_back(live_line(*board, width));
        std::string status = count_line() + ", running " + std::to_string(lines.size());
        status += m_stopping ? "; stopping" : "; watching " + m_pattern_text;
        lines.push_back(status);
        return lines;
    }

    std::string m_pattern_text;
    DevicePattern m_pattern;
    int m_grace_s;
    const FlashImage &m_image;
    const FlashSettings &m_settings;
    RecordFile &m_record;
    BoardsView m_view;
    QElapsedTimer m_clock;
    QTimer m_scan;
    QTimer m_grace;
    std::map<std::string, Seen> m_seen;
    std::map<std::string, std::unique_ptr<FlashBoard>> m_running;
    bool m_stopping = false;
    bool m_record_failed = false;
    int m_passed = 0;
    int m_failed = 0;
};

} // namespace

int flash_station(const std::string &pattern_text, const DevicePattern &pattern, int grace_s,
                  const FlashImage &image, const FlashSettings &settings, RecordFile &record)
{
    Station station(pattern_text, pattern, grace_s, image, settings, record);
    return station.run();
}
