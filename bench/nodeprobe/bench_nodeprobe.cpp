// How complete a search of a large network is: 1000 simulated devices on a network in a
// namespace of their own answer one search, once all at the same instant and once spread
// over 100 ms. The window's figures stand beside a bare socket with the kernel's default
// receive buffer that is read only after the burst (a busy program), which shows what the
// window's buffer sizing and draining are worth.
//
// Then `gxtool search --json` (the same engine, as a separate program) against the same
// devices: how many it lists, and how long after the search request the whole list was
// out, as a ratio to how long after the request the farm sent its last answer.
//
// Run as root: <build>/bench/nodeprobe/bench_nodeprobe [--devices N]
#include "mcdevicefarm.h"
#include "netlab.h"
#include "widget.h"

#include "spstandin.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

using namespace mcsim;

namespace {

const uint32_t HOST = 0x0A3F0001; // 10.63.0.1

void quiet(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg) // one trace line per answer is not what is measured
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

struct Result {
    int listed = 0;
    qint64 ms = 0; // from the request to the last answer handled
};

// A plain socket on the port with the default buffer, read only once the devices are done.
int default_buffer_peer(McDeviceFarm &farm, int devices)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(MC_PORT);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    const size_t before = farm.answers_sent();
    ip_mreqn join{};
    join.imr_multiaddr.s_addr = htonl(MC_GROUP);
    join.imr_address.s_addr = htonl(HOST);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &join, sizeof join);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(MC_PORT);
    group.sin_addr.s_addr = htonl(MC_GROUP);
    const uint8_t search[2] = {0x05, 0xAA};
    sendto(s, search, sizeof search, 0, reinterpret_cast<sockaddr *>(&group), sizeof group);
    QElapsedTimer t;
    t.start();
    while (farm.answers_sent() < before + size_t(devices) && t.elapsed() < 5000)
        usleep(1000);
    usleep(100000);
    int got = 0;
    uint8_t buf[64];
    while (recv(s, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        ++got;
    close(s);
    return got;
}

Result window_search(Widget &w, int devices)
{
    auto *list = w.findChild<QListWidget *>("listWidget_device");
    QElapsedTimer t;
    qint64 last = 0;
    QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, list, [&] { last = t.elapsed(); });
    t.start();
    w.findChild<QPushButton *>("pushButton_search")->click();
    // Until all are listed, or nothing new came for a second.
    while (list->count() < devices && t.elapsed() - last < 1000 && t.elapsed() < 10000)
        QTest::qWait(5);
    QObject::disconnect(list->model(), nullptr, list, nullptr);
    return {list->count(), last};
}

struct CliResult {
    int listed = 0;         // distinct serial numbers in the JSON
    double listed_ms = 0;   // request to the last byte of the list
    double answered_ms = 0; // request to the farm's last answer
};

// Runs gxtool search --json --expect N, timing its output against the farm's clock.
CliResult cli_search(McDeviceFarm &farm, int devices)
{
    CliResult r;
    farm.clear_requests();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    // Room for the whole list: with the default 64 KiB the writer waits for this reader
    // four times over, and the figure would time the pipe rather than the search.
    fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
    const std::string expect = std::to_string(devices);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl(GXTOOL_PROGRAM, GXTOOL_PROGRAM, "search", "--iface", "lan0", "--wait", "5000", "--expect",
              expect.c_str(), "--json", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    QByteArray json;
    int64_t last_byte_us = 0;
    std::vector<char> buf(1 << 20); // the whole list in one read once it is there
    ssize_t n;
    while ((n = read(out[0], buf.data(), buf.size())) > 0) {
        last_byte_us = steady_us();
        json.append(buf.data(), int(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const std::vector<Datagram> requests = farm.requests();
    if (requests.empty() || last_byte_us == 0)
        return r;
    const int64_t asked_us = requests.back().at_us;
    QSet<double> serials;
    for (const QJsonValue &v : QJsonDocument::fromJson(json).array())
        serials.insert(v.toObject().value("sn").toDouble());
    r.listed = serials.size();
    r.listed_ms = double(last_byte_us - asked_us) / 1000.0;
    r.answered_ms = double(farm.last_answer_us() - asked_us) / 1000.0;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    int devices = 1000;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--devices")
            devices = qBound(1, atoi(argv[i + 1]), 5000);
    const std::string reason = NetLab::unavailable_reason();
    if (!reason.empty()) {
        std::fprintf(stderr, "bench_nodeprobe: %s\n", reason.c_str());
        return 2;
    }

    NetLab lab("bench");
    std::vector<std::string> addresses;
    for (int i = 0; i < devices; ++i)
        addresses.push_back(dotted(0x0A3F0100 + uint32_t(i / 250) * 256 + uint32_t(i % 250) + 1) + "/16");
    if (lab.add_network("lan0", {"10.63.0.1/16"}, addresses) != 0) {
        std::fprintf(stderr, "bench_nodeprobe: %s\n", lab.error().c_str());
        return 1;
    }
    McDeviceFarm farm;
    bool opened = false;
    lab.in_network(0, [&] { opened = farm.open(); });
    if (!opened) {
        std::fprintf(stderr, "bench_nodeprobe: %s\n", farm.error().c_str());
        return 1;
    }
    for (int i = 0; i < devices; ++i) {
        SimDevice d;
        d.address = ipv4(addresses[size_t(i)].substr(0, addresses[size_t(i)].find('/')));
        make_param(d.param, 100000 + uint32_t(i), 0x12305, 0x102, uint32_t(i % 51), d.address, 0xFFFF0000,
                   HOST, HOST);
        farm.add(d);
    }
    farm.start();
    if (!lab.enter_host()) {
        std::fprintf(stderr, "bench_nodeprobe: %s\n", lab.error().c_str());
        return 1;
    }

    const int peer = default_buffer_peer(farm, devices);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    gxsim::spSetPortList({});
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    Result results[2];
    int buffer = 0;
    const int spreads[2] = {0, 100};
    for (int r = 0; r < 2; ++r) {
        farm.set_spread_ms(spreads[r]);
        Widget w;
        buffer = w.receive_buffer_size();
        results[r] = window_search(w, devices);
        std::printf("%-34s %4d of %d listed, last after %lld ms\n",
                    r == 0 ? "window, all answers at once:" : "window, answers over 100 ms:",
                    results[r].listed, devices, static_cast<long long>(results[r].ms));
        std::fflush(stdout);
    }
    std::printf("%-34s %4d of %d received (default buffer, read after the burst)\n",
                "bare socket, all at once:", peer, devices);
    std::fflush(stdout);
    for (int r = 0; r < 2; ++r) {
        farm.set_spread_ms(spreads[r]);
        const CliResult c = cli_search(farm, devices);
        std::printf(
            "%-34s %4d of %d listed, all out %.1f ms after the request, last answer sent after %.1f ms: "
            "ratio %.2f\n",
            r == 0 ? "gxtool search, all at once:" : "gxtool search, over 100 ms:", c.listed, devices,
            c.listed_ms, c.answered_ms, c.answered_ms > 0 ? c.listed_ms / c.answered_ms : 0.0);
        std::fflush(stdout);
    }
    std::printf("window receive buffer granted by the kernel: %d bytes (net.core.rmem_max caps it)\n",
                buffer);
    std::printf("completeness: at once %.3f, over 100 ms %.3f, bare default-buffer socket %.3f\n",
                double(results[0].listed) / devices, double(results[1].listed) / devices,
                double(peer) / devices);
    std::fflush(stdout);
    farm.stop();
    return 0;
}
