// Serial upgrade speed: a 256 KiB image through the simulated boot loader (open, enter,
// erase, write, end, close), run by the upgrade engine the window and gxtool run, against the floor
// the protocol itself sets: the worker's pause before every block, its first enter
// request, and the time the device spends answering, measured by the simulator in the
// same run. The last line is the ratio measured / floor.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bootloadersim.h"
#include "qiaptool.h"
#include "serialupgrade.h"

namespace {

constexpr int IMAGE_SIZE = 256 * 1024;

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

    Figures engine, tool;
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
    }
    std::printf("gxtool flash median: measured %.3f s, floor %.3f s\n", median(tool.measured),
                median(tool.floors));
    std::printf("gxtool flash ratio measured/floor: %.3f\n", median(tool.ratios));
    std::printf("median: measured %.3f s, floor %.3f s\n", median(engine.measured), median(engine.floors));
    std::printf("ratio measured/floor: %.3f\n", median(engine.ratios));
    return 0;
}
