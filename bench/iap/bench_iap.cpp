// Serial upgrade speed: a 256 KiB image through the simulated boot loader (open, enter,
// erase, write, end, close), run by the upgrade engine the window and gxtool run, against the floor
// the protocol itself sets: the worker's pause before every block, its first enter
// request, and the time the device spends answering, measured by the simulator in the
// same run; then the same through gxtool flash as a program. Then a station: one gxtool
// flash process upgrading 1, 4 and 16 simulated boot loaders at once, its wall time against
// the single board's in the same run and its CPU time per board against the single board's.
// The last line is the 16-board station's two ratios.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bootloadersim.h"
#include "qiaptool.h"
#include "serialupgrade.h"

extern char **environ;

namespace {

constexpr int IMAGE_SIZE = 256 * 1024;
constexpr int STATION_BOARDS[] = {1, 4, 16};
static_assert(STATION_BOARDS[0] == 1, "the other stations are measured against one board's");
// A station upgrade takes seconds; this only ends a hung one.
constexpr int STATION_LIMIT_S = 300;
constexpr double STATION_WALL_GOAL = 1.15; // 16 boards against one
constexpr double STATION_CPU_GOAL = 1.0;   // CPU per board against one board's

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    std::vector<double> measured, floors, ratios;
    void add(double seconds, double floor)
    {
        measured.push_back(seconds);
        floors.push_back(floor);
        ratios.push_back(seconds / floor);
    }
};

// One whole upgrade through the engine in this process; its seconds, or -1.
double run_engine(QCoreApplication &app, BootloaderSim &sim, const QByteArray &image)
{
    SerialUpgrade upgrade;
    upgrade.set_image(image);
    QElapsedTimer clock;
    double seconds = 0;
    QObject::connect(&upgrade, &SerialUpgrade::finished, &app, [&] {
        seconds = double(clock.nsecsElapsed()) / 1e9;
        app.quit();
    });
    QTimer::singleShot(0, &upgrade, [&] {
        clock.start();
        upgrade.start(sim.portName());
    });
    app.exec();
    return upgrade.outcome() == SerialUpgrade::Outcome::Success ? seconds : -1;
}

// The same through gxtool flash, from starting the program to its exit; -1 on failure.
// The simulator runs in its own thread, so this thread may block on the program.
double run_gxtool(BootloaderSim &sim, const QString &container)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(GXTOOL_PROGRAM), {"flash", "--port", sim.portName(), container});
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return -1;
    return double(clock.nsecsElapsed()) / 1e9;
}

// One program run with its output discarded: wall time from spawn to exit and the CPU time
// (user + system) the kernel charged to it. QProcess reports no CPU time, hence posix_spawn.
struct ChildRun {
    bool ok = false;
    double wall = 0;
    double cpu = 0;
    std::string failure;
};

double seconds_of(const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

ChildRun run_child(const std::vector<std::string> &args, int limit_s)
{
    ChildRun result;
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    // The progress on standard error is not what is measured; a terminal's pace would join it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    QElapsedTimer clock;
    clock.start();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.failure = "cannot start " + args[0] + ": " + std::strerror(spawned);
        return result;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false;
    bool killed = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(limit_s), [&] { return exited; })) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    });
    // Waited for without reaping it, so the pid stays this child's while the watchdog may
    // still send its signal: a reaped pid could already belong to another process.
    siginfo_t info;
    int waited;
    do {
        waited = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
    } while (waited != 0 && errno == EINTR);
    const int wait_error = waited == 0 ? 0 : errno;
    result.wall = double(clock.nsecsElapsed()) / 1e9;
    {
        std::lock_guard<std::mutex> lock(mutex);
        exited = true;
    }
    changed.notify_all();
    watchdog.join();
    if (wait_error != 0) {
        result.failure = std::string("cannot wait for the program: ") + std::strerror(wait_error);
        return result;
    }

    int status = 0;
    rusage usage{};
    pid_t reaped;
    do {
        reaped = ::wait4(pid, &status, 0, &usage);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid) {
        result.failure = std::string("cannot collect the program: ") + std::strerror(errno);
        return result;
    }
    result.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    if (killed)
        result.failure = "still running after " + std::to_string(limit_s) + " s; killed";
    else if (WIFSIGNALED(status))
        result.failure = "ended by signal " + std::to_string(WTERMSIG(status));
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        result.failure = "exit status " + std::to_string(WEXITSTATUS(status));
    else
        result.ok = true;
    return result;
}

// One gxtool flash process over `boards` simulators; false, with a message printed, unless
// it exited 0 and every simulator holds the image.
bool run_station(int boards, int blocks, const QByteArray &image, const QString &container, ChildRun *out)
{
    std::vector<std::unique_ptr<BootloaderSim>> sims;
    std::vector<std::string> args{GXTOOL_PROGRAM, "flash"};
    for (int i = 0; i < boards; ++i) {
        sims.push_back(std::make_unique<BootloaderSim>());
        if (!sims.back()->isValid()) {
            std::fprintf(stderr, "no pseudo-terminal for simulator %d of %d\n", i + 1, boards);
            return false;
        }
        sims.back()->setEraseCount(quint32(blocks));
        args.push_back("--port");
        args.push_back(sims.back()->portName().toStdString());
    }
    args.push_back(container.toStdString());

    *out = run_child(args, STATION_LIMIT_S);
    if (!out->ok) {
        std::fprintf(stderr, "station of %d: gxtool flash failed: %s\n", boards, out->failure.c_str());
        return false;
    }
    for (int i = 0; i < boards; ++i) {
        const QByteArray written = sims[size_t(i)]->written();
        if (written.left(IMAGE_SIZE) != image) {
            std::fprintf(stderr,
                         "station of %d: board %d (%s) did not receive the image (%d bytes written)\n",
                         boards, i + 1, qPrintable(sims[size_t(i)]->portName()), int(written.size()));
            return false;
        }
    }
    return true;
}

// Per board count, over the runs: wall seconds and its ratio to one board's in the same run,
// CPU seconds per board and its ratio to one board's.
struct StationFigures {
    std::vector<double> wall, wall_ratio, cpu_per_board, cpu_ratio;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    }

    QByteArray image(IMAGE_SIZE, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(quint8(i * 31 + (i >> 10)));
    const int blocks = (IMAGE_SIZE + QIapTool::IAP_BLK_SIZE - 1) / QIapTool::IAP_BLK_SIZE;
    const double pacing = blocks * QIapTool::IAP_BLK_INTERVAL_MS / 1000.0 +
                          QIapTool::IAP_REQ_INTERVAL_MS / 1000.0 + QIapTool::IAP_QUIET_MS / 1000.0;

    std::printf("serial upgrade: %d-byte image, %d blocks, through the simulated boot loader\n", IMAGE_SIZE,
                blocks);
    std::printf("floor = %d blocks x %d ms pacing + %d ms before the first enter request"
                " + %d ms of quiet line after its answer + the simulator's answer time\n",
                blocks, QIapTool::IAP_BLK_INTERVAL_MS, QIapTool::IAP_REQ_INTERVAL_MS, QIapTool::IAP_QUIET_MS);

    // The same image as a container for gxtool, packed with the key this build trusts.
    QTemporaryDir dir;
    const QString bin = dir.filePath(QStringLiteral("bench.bin"));
    const QString gxf = dir.filePath(QStringLiteral("bench.gxf"));
    {
        QFile f(bin);
        if (!dir.isValid() || !f.open(QIODevice::WriteOnly) || f.write(image) != image.size()) {
            std::fprintf(stderr, "cannot write the image file\n");
            return 1;
        }
    }
    if (QProcess::execute(QStringLiteral(GXTOOL_PROGRAM),
                          {"pack", "--key", QStringLiteral(SAMPLE_PRIVATE_KEY), bin, gxf}) != 0) {
        std::fprintf(stderr, "gxtool pack failed\n");
        return 1;
    }

    std::printf("station: one gxtool flash process upgrading");
    for (int boards : STATION_BOARDS)
        std::printf(" %d", boards);
    std::printf(" boards at once (--port per board), the same image to each; its output discarded\n");

    Figures engine, tool;
    constexpr size_t STATIONS = sizeof STATION_BOARDS / sizeof STATION_BOARDS[0];
    StationFigures station[STATIONS];
    for (int run = 1; run <= runs; ++run) {
        for (Figures *figures : {&engine, &tool}) {
            BootloaderSim sim;
            if (!sim.isValid()) {
                std::fprintf(stderr, "no pseudo-terminal for the simulator\n");
                return 1;
            }
            sim.setEraseCount(quint32(blocks));
            const double seconds = figures == &engine ? run_engine(app, sim, image) : run_gxtool(sim, gxf);
            if (seconds < 0 || sim.written().left(IMAGE_SIZE) != image) {
                std::fprintf(stderr, "run %d: the device did not receive the image\n", run);
                return 1;
            }
            const double floor = pacing + sim.answerSeconds();
            figures->add(seconds, floor);
            std::printf(
                "run %d, %s: measured %.3f s, floor %.3f s (simulator answers %.4f s over %d answers)\n", run,
                figures == &engine ? "engine" : "gxtool flash", seconds, floor, sim.answerSeconds(),
                sim.answersSent());
        }
        double one_wall = 0, one_cpu = 0;
        for (size_t k = 0; k < STATIONS; ++k) {
            const int boards = STATION_BOARDS[k];
            ChildRun child;
            if (!run_station(boards, blocks, image, gxf, &child)) {
                std::fprintf(stderr, "run %d: the station run failed\n", run);
                return 1;
            }
            const double per_board = child.cpu / boards;
            if (boards == 1) {
                one_wall = child.wall;
                one_cpu = per_board;
            }
            StationFigures &f = station[k];
            f.wall.push_back(child.wall);
            f.wall_ratio.push_back(child.wall / one_wall);
            f.cpu_per_board.push_back(per_board);
            f.cpu_ratio.push_back(per_board / one_cpu);
            std::printf(
                "run %d, station of %2d: wall %.3f s (%.3fx one board's), CPU %.3f s, %.4f s per board"
                " (%.3fx one board's)\n",
                run, boards, child.wall, f.wall_ratio.back(), child.cpu, per_board, f.cpu_ratio.back());
        }
    }
    std::printf("gxtool flash median: measured %.3f s, floor %.3f s\n", median(tool.measured),
                median(tool.floors));
    std::printf("gxtool flash ratio measured/floor: %.3f\n", median(tool.ratios));
    std::printf("median: measured %.3f s, floor %.3f s\n", median(engine.measured), median(engine.floors));
    std::printf("ratio measured/floor: %.3f\n", median(engine.ratios));
    for (size_t k = 0; k < STATIONS; ++k) {
        const int boards = STATION_BOARDS[k];
        const StationFigures &f = station[k];
        std::printf("station of %2d median: wall %.3f s, %.3fx one board's", boards, median(f.wall),
                    median(f.wall_ratio));
        if (k == STATIONS - 1)
            std::printf(" (goal at most %.2fx)", STATION_WALL_GOAL);
        std::printf("; CPU per board %.4f s, %.3fx one board's", median(f.cpu_per_board),
                    median(f.cpu_ratio));
        if (boards > 1)
            std::printf(" (goal at most %.2fx)", STATION_CPU_GOAL);
        std::printf("\n");
    }
    const StationFigures &last = station[STATIONS - 1];
    std::printf("station ratio %d boards/1: wall %.3f (goal <= %.2f), CPU per board %.3f (goal <= %.2f)\n",
                STATION_BOARDS[STATIONS - 1], median(last.wall_ratio), STATION_WALL_GOAL,
                median(last.cpu_ratio), STATION_CPU_GOAL);
    return 0;
}
