// Serial upgrade speed: a 256 KiB image through the simulated boot loader (open, enter,
// erase, write, end, close), run by the upgrade engine the window and gxtool run, against the floor
// the protocol itself sets: the worker's pause before every block, its first enter
// request, and the time the device spends answering, measured by the simulator in the
// same run. The last line is the ratio measured / floor.
#include <QCoreApplication>
#include <QElapsedTimer>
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
    const double pacing = blocks * QIapTool::IAP_BLK_INTERVAL_MS / 1000.0
                          + QIapTool::IAP_REQ_INTERVAL_MS / 1000.0;

    std::printf("serial upgrade: %d-byte image, %d blocks, through the simulated boot loader\n",
                IMAGE_SIZE, blocks);
    std::printf("floor = %d blocks x %d ms pacing + %d ms before the first enter request"
                " + the simulator's answer time\n",
                blocks, QIapTool::IAP_BLK_INTERVAL_MS, QIapTool::IAP_REQ_INTERVAL_MS);

    std::vector<double> measured, floors, ratios;
    for (int run = 1; run <= runs; ++run) {
        BootloaderSim sim;
        if (!sim.isValid()) {
            std::fprintf(stderr, "no pseudo-terminal for the simulator\n");
            return 1;
        }
        sim.setEraseCount(quint32(blocks));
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

        if (upgrade.outcome() != SerialUpgrade::Outcome::Success || sim.written().left(IMAGE_SIZE) != image) {
            std::fprintf(stderr, "run %d: the device did not receive the image\n", run);
            return 1;
        }
        const double floor = pacing + sim.answerSeconds();
        measured.push_back(seconds);
        floors.push_back(floor);
        ratios.push_back(seconds / floor);
        std::printf("run %d: measured %.3f s, floor %.3f s (simulator answers %.4f s over %d answers)\n",
                    run, seconds, floor, sim.answerSeconds(), sim.answersSent());
    }
    std::printf("median: measured %.3f s, floor %.3f s\n", median(measured), median(floors));
    std::printf("ratio measured/floor: %.3f\n", median(ratios));
    return 0;
}

