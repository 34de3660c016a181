// Serial upgrade speed: a 256 KiB image through the simulated boot loader (open, enter,
// erase, write, end, close), driven as the window drives the worker, against the floor
// the protocol itself sets: the worker's pause before every block, its first enter
// request, and the time the device spends answering, measured by the simulator in the
// same run. The last line is the ratio measured / floor.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bootloadersim.h"
#include "qiaptool.h"

namespace {

constexpr int IMAGE_SIZE = 256 * 1024;

// The window's automatic sequence, reduced to what the timing needs.
class Driver : public QObject
{
    Q_OBJECT
public:
    Driver(QIapTool *worker, QString port, QByteArray *image)
        : m_port(std::move(port)), m_image(image)
    {
        connect(this, &Driver::do_iap_enter, worker, &QIapTool::on_iap_enter);
        connect(this, &Driver::do_iap_exit, worker, &QIapTool::on_iap_exit);
        connect(this, &Driver::do_iap_req, worker, &QIapTool::on_iap_req);
        connect(this, &Driver::do_iap_erase, worker, &QIapTool::on_iap_erase);
        connect(this, &Driver::do_iap_w_blk, worker, &QIapTool::on_iap_w_blk);
        connect(this, &Driver::do_iap_end, worker, &QIapTool::on_iap_end);
        connect(worker, &QIapTool::do_iap_enter_ack, this, &Driver::on_iap_enter_ack);
        connect(worker, &QIapTool::do_iap_ack, this, &Driver::on_iap_ack);
        connect(worker, &QIapTool::do_iap_erase_ack, this, &Driver::on_iap_erase_ack);
        connect(worker, &QIapTool::do_iap_w_blk_ack, this, &Driver::on_iap_w_blk_ack);
        connect(worker, &QIapTool::do_iap_end_ack, this, &Driver::on_iap_end_ack);
        connect(worker, &QIapTool::do_iap_exit_ack, this, &Driver::on_iap_exit_ack);
    }

    void start()
    {
        m_failed = false;
        m_clock.start();
        emit do_iap_enter(m_port);
    }
    bool failed() const { return m_failed; }
    double seconds() const { return m_seconds; }

signals:
    void do_iap_enter(QString com_x);
    void do_iap_exit();
    void do_iap_req();
    void do_iap_erase();
    void do_iap_w_blk(void *firmware, int firmware_size);
    void do_iap_end();
    void finished();

private:
    void fail(const char *step, int result)
    {
        std::fprintf(stderr, "%s failed: %d\n", step, result);
        m_failed = true;
        emit do_iap_exit();
    }
    void on_iap_enter_ack(int r) { r == 0 ? emit do_iap_req() : fail("open", r); }
    void on_iap_ack(int r) { r == 0 ? emit do_iap_erase() : fail("enter", r); }
    void on_iap_erase_ack(int r)
    {
        if (r <= 0)
            return fail("erase", r);
        emit do_iap_w_blk(m_image->data(), std::min(r * QIapTool::IAP_BLK_SIZE, int(m_image->size())));
    }
    void on_iap_w_blk_ack(int r) { r == 0 ? emit do_iap_end() : fail("write", r); }
    void on_iap_end_ack(int r)
    {
        if (r != 0)
            m_failed = true;
        emit do_iap_exit();
    }
    void on_iap_exit_ack(int)
    {
        m_seconds = double(m_clock.nsecsElapsed()) / 1e9;
        emit finished();
    }

    QString m_port;
    QByteArray *m_image;
    QElapsedTimer m_clock;
    bool m_failed = false;
    double m_seconds = 0;
};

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
        QThread thread;
        auto *worker = new QIapTool;
        worker->moveToThread(&thread);
        thread.start();
        {
            Driver driver(worker, sim.portName(), &image);
            QObject::connect(&driver, &Driver::finished, &app, &QCoreApplication::quit);
            QTimer::singleShot(0, &driver, &Driver::start);
            app.exec();

            if (driver.failed() || sim.written().left(IMAGE_SIZE) != image) {
                std::fprintf(stderr, "run %d: the device did not receive the image\n", run);
                thread.quit();
                thread.wait();
                delete worker;
                return 1;
            }
            const double floor = pacing + sim.answerSeconds();
            measured.push_back(driver.seconds());
            floors.push_back(floor);
            ratios.push_back(driver.seconds() / floor);
            std::printf("run %d: measured %.3f s, floor %.3f s (simulator answers %.4f s over %d answers)\n",
                        run, driver.seconds(), floor, sim.answerSeconds(), sim.answersSent());
        }
        thread.quit();
        thread.wait();
        delete worker;
    }
    std::printf("median: measured %.3f s, floor %.3f s\n", median(measured), median(floors));
    std::printf("ratio measured/floor: %.3f\n", median(ratios));
    return 0;
}

#include "bench_iap.moc"
