// How complete a search of a large network is: 1000 simulated devices on a network in a
// namespace of their own answer one search, once all at the same instant and once spread
// over 100 ms. The window's figures stand beside a bare socket with the kernel's default
// receive buffer that is read only after the burst (a busy program), which shows what the
// window's buffer sizing and draining are worth.
//
// Then `gxtool search --json` (the same engine, as a separate program) against the same
// devices: how many it lists, and how long after the search request the whole list was
// out, as a ratio to how long after the request the farm sent its last answer. The burst
// at once is run several times and the median ratio set beside the goal (at most 1.2x,
// all listed).
//
// Then `gxtool set-ip --plan` moving every device to a new address, timed beside what it
// cannot do without: a search for the whole wait plus one write round trip per device.
//
// Last, 5000 devices on a second network answering over 500 ms, through gxtool search.
//
// Run as root: <build>/bench/nodeprobe/bench_nodeprobe [--devices N] [--runs N]
#include "mcdevicefarm.h"
#include "netlab.h"
#include "widget.h"

#include "spstandin.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

using namespace mcsim;

namespace {

const uint32_t HOST = 0x0A3F0001;      // 10.63.0.1
const uint32_t MANY_HOST = 0x0A400001; // 10.64.0.1, the second network's host end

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

// One run of gxtool, its standard output drained as it comes.
struct ToolRun {
    int status = -1;          // exit status; -1 when it did not exit by itself
    int64_t started_us = 0;   // just before the fork
    int64_t ended_us = 0;     // once it was reaped
    int64_t last_byte_us = 0; // when its last output came
    QByteArray out;
    double wall_ms() const { return double(ended_us - started_us) / 1000.0; }
};

ToolRun run_gxtool(const std::vector<std::string> &args)
{
    ToolRun r;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    // Room for the whole list: with the default 64 KiB the writer waits for this reader
    // four times over, and the figure would time the pipe rather than the search.
    fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
    // Built before the fork: the child of a threaded process only execs.
    std::vector<char *> argv{const_cast<char *>(GXTOOL_PROGRAM)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    r.started_us = steady_us();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        execv(GXTOOL_PROGRAM, argv.data());
        _exit(127);
    }
    close(out[1]);
    if (child < 0) {
        close(out[0]);
        return r;
    }
    std::vector<char> buf(1 << 20); // the whole list in one read once it is there
    ssize_t n;
    while ((n = read(out[0], buf.data(), buf.size())) > 0) {
        r.last_byte_us = steady_us();
        r.out.append(buf.data(), int(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    r.ended_us = steady_us();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct CliResult {
    int listed = 0;         // distinct serial numbers in the JSON
    double listed_ms = 0;   // request to the last byte of the list
    double answered_ms = 0; // request to the farm's last answer
    double ratio() const { return answered_ms > 0 ? listed_ms / answered_ms : 0.0; }
};

// Runs gxtool search --json --expect N, timing its output against the farm's clock.
CliResult cli_search(McDeviceFarm &farm, const std::string &iface, int devices, int wait_ms)
{
    CliResult r;
    farm.clear_requests();
    const ToolRun run = run_gxtool({"search", "--iface", iface, "--wait", std::to_string(wait_ms), "--expect",
                                    std::to_string(devices), "--json"});
    const std::vector<Datagram> requests = farm.requests();
    if (requests.empty() || run.last_byte_us == 0)
        return r;
    const int64_t asked_us = requests.back().at_us;
    QSet<double> serials;
    for (const QJsonValue &v : QJsonDocument::fromJson(run.out).array())
        serials.insert(v.toObject().value("sn").toDouble());
    r.listed = serials.size();
    r.listed_ms = double(run.last_byte_us - asked_us) / 1000.0;
    r.answered_ms = double(farm.last_answer_us() - asked_us) / 1000.0;
    return r;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The i-th device's address on a network whose host end is `base` + 1: 250 a /24, from
// base + 1.1 on, so no device takes a network's or a broadcast's address.
uint32_t device_address(uint32_t base, int i)
{
    return base + 0x100 + uint32_t(i / 250) * 256 + uint32_t(i % 250) + 1;
}

// The reference per device for set-ip --plan: the median time, through a plain socket of
// this process, from sending one device's write request to having its answer. It is what
// the network and the device cost a write and nothing of gxtool, so plan time against
// search + N of these shows what the tool adds per device. (The tool's own write phase of
// set-ip --sn would put that overhead into the reference and hide it.) The request carries
// the device's own block, so nothing changes.
double write_round_trip_us(McDeviceFarm &farm, int count)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1, zero = 0;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(MC_PORT); // the devices answer to this port, whatever the asker's
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return 0;
    }
    ip_mreqn out{};
    out.imr_address.s_addr = htonl(HOST);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(MC_PORT);
    group.sin_addr.s_addr = htonl(MC_GROUP);
    std::vector<double> times;
    const int devices = farm.count();
    for (int k = 0; k < count; ++k) {
        const SimDevice d = farm.device(int(int64_t(k) * devices / count));
        Bytes request{0x06, 0xAA};
        request.insert(request.end(), d.param, d.param + 32);
        const int64_t sent_us = steady_us();
        if (sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&group), sizeof group) <
            0)
            continue;
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0)
                break;
            uint8_t buf[64];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n >= 2 && buf[0] == 0x06 && ntohl(from.sin_addr.s_addr) == d.address) {
                times.push_back(double(steady_us() - sent_us));
                break;
            }
        }
    }
    close(s);
    farm.clear_requests();
    return median(times);
}

struct PlanRun {
    int status = -1;
    int took = 0;             // farm devices that report their planned address afterwards
    double plan_ms = 0;       // set-ip --plan, fork to exit
    double search_ms = 0;     // search alone with the same wait, fork to exit
    double write_gap_us = 0;  // median time between write requests reaching the farm
    double round_trip_us = 0; // write_round_trip_us just before
};

// One search alone and one set-ip --plan from the devices' first settings.
PlanRun plan_run(McDeviceFarm &farm, const std::vector<SimDevice> &first,
                 const std::vector<uint32_t> &planned, const std::string &plan_path, int wait_ms)
{
    PlanRun r;
    for (size_t i = 0; i < first.size(); ++i)
        farm.set(int(i), first[i]);
    // In every run, beside the plan: other work on the machine moves it as much as the plan.
    r.round_trip_us = write_round_trip_us(farm, std::min(int(first.size()), 200));
    // The whole wait, as the plan's own search takes it (no --expect).
    r.search_ms = run_gxtool({"search", "--iface", "lan0", "--wait", std::to_string(wait_ms)}).wall_ms();
    farm.clear_requests();
    const ToolRun run =
        run_gxtool({"set-ip", "--iface", "lan0", "--plan", plan_path, "--wait", std::to_string(wait_ms)});
    r.status = run.status;
    r.plan_ms = run.wall_ms();
    for (size_t i = 0; i < planned.size(); ++i)
        r.took += param_word(farm.device(int(i)).param, 4) == planned[i] ? 1 : 0;
    std::vector<double> gaps;
    int64_t previous = 0;
    for (const Datagram &d : farm.requests()) {
        if (d.bytes.empty() || d.bytes[0] != 0x06)
            continue;
        if (previous != 0)
            gaps.push_back(double(d.at_us - previous));
        previous = d.at_us;
    }
    r.write_gap_us = median(gaps);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    int devices = 1000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (QByteArray(argv[i]) == "--devices")
            devices = qBound(1, atoi(argv[i + 1]), 5000);
        else if (QByteArray(argv[i]) == "--runs")
            runs = qBound(1, atoi(argv[i + 1]), 50);
    }
    const std::string reason = NetLab::unavailable_reason();
    if (!reason.empty()) {
        std::fprintf(stderr, "bench_nodeprobe: %s\n", reason.c_str());
        return 2;
    }

    NetLab lab("bench");
    std::vector<std::string> addresses;
    for (int i = 0; i < devices; ++i)
        addresses.push_back(dotted(device_address(0x0A3F0000, i)) + "/16");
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
    std::vector<SimDevice> first;
    for (int i = 0; i < devices; ++i) {
        SimDevice d;
        d.address = ipv4(addresses[size_t(i)].substr(0, addresses[size_t(i)].find('/')));
        make_param(d.param, 100000 + uint32_t(i), 0x12305, 0x102, uint32_t(i % 51), d.address, 0xFFFF0000,
                   HOST, HOST);
        farm.add(d);
        first.push_back(d);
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

    const auto print_cli = [&](const char *label, const CliResult &c, int of) {
        std::printf(
            "%-34s %4d of %d listed, all out %.1f ms after the request, last answer sent after %.1f ms: "
            "ratio %.2f\n",
            label, c.listed, of, c.listed_ms, c.answered_ms, c.ratio());
        std::fflush(stdout);
    };
    // One run is at the mercy of whatever else the machine does in that second.
    constexpr double AT_ONCE_GOAL = 1.2;
    farm.set_spread_ms(0);
    std::vector<double> ratios;
    int fewest = devices;
    for (int r = 0; r < runs; ++r) {
        const CliResult c = cli_search(farm, "lan0", devices, 5000);
        print_cli("gxtool search, all at once:", c, devices);
        ratios.push_back(c.ratio());
        fewest = std::min(fewest, c.listed);
    }
    const double at_once = median(ratios);
    const bool at_once_met = at_once <= AT_ONCE_GOAL && fewest == devices;
    std::printf("%-34s median ratio %.2f of %d runs, fewest listed %d of %d; goal: at most %.1fx, all %d "
                "listed: %s\n",
                "gxtool search, all at once:", at_once, runs, fewest, devices, AT_ONCE_GOAL, devices,
                at_once_met ? "met" : "MISSED");
    std::fflush(stdout);
    farm.set_spread_ms(100);
    print_cli("gxtool search, over 100 ms:", cli_search(farm, "lan0", devices, 5000), devices);
    farm.set_spread_ms(0);

    // A whole network onto a new plan: every device moves to another /24 of the same /16,
    // so the plan gives only the ip and the rest stays the device's.
    constexpr int PLAN_WAIT_MS = 1000;
    std::vector<uint32_t> planned;
    QTemporaryFile plan_file(QDir::tempPath() + "/bench_nodeprobe_plan_XXXXXX.csv");
    bool plan_written = plan_file.open();
    if (plan_written) {
        QByteArray csv = "sn,ip,netmask,gateway,dns\n";
        for (int i = 0; i < devices; ++i) {
            planned.push_back(device_address(0x0A3F6400, i)); // 10.63.101.1 on
            csv += QByteArray::number(100000 + i) + "," + QByteArray::fromStdString(dotted(planned.back())) +
                   ",,,\n";
        }
        plan_written = plan_file.write(csv) == csv.size() && plan_file.flush();
    }
    if (!plan_written)
        std::fprintf(stderr, "bench_nodeprobe: cannot write the plan file\n");
    std::vector<double> plan_ms, search_ms, gaps_us, round_trips_us;
    bool all_took = plan_written;
    for (int r = 0; r < runs && plan_written; ++r) {
        const PlanRun p = plan_run(farm, first, planned, plan_file.fileName().toStdString(), PLAN_WAIT_MS);
        std::printf("%-34s exit %d, %d of %d took their planned address, %.1f ms; search alone %.1f ms; "
                    "write round trip %.0f us; %.0f us between writes at the devices\n",
                    "gxtool set-ip --plan:", p.status, p.took, devices, p.plan_ms, p.search_ms,
                    p.round_trip_us, p.write_gap_us);
        std::fflush(stdout);
        all_took = all_took && p.status == 0 && p.took == devices;
        plan_ms.push_back(p.plan_ms);
        search_ms.push_back(p.search_ms);
        gaps_us.push_back(p.write_gap_us);
        round_trips_us.push_back(p.round_trip_us);
    }
    for (size_t i = 0; i < first.size(); ++i)
        farm.set(int(i), first[i]);
    const double round_trip_us = median(round_trips_us);
    const double reference_ms = median(search_ms) + devices * round_trip_us / 1000.0;
    const double plan_ratio = reference_ms > 0 ? median(plan_ms) / reference_ms : 0.0;
    std::printf("%-34s median %.1f ms of %d runs (--wait %d), %s; reference: search alone %.1f ms + %d "
                "writes x %.0f us round trip (bare socket) = %.1f ms: ratio %.2f (gxtool: %.0f us between "
                "writes at the devices)\n",
                "gxtool set-ip --plan:", median(plan_ms), int(plan_ms.size()), PLAN_WAIT_MS,
                all_took ? "every run exit 0 and every device on its plan" : "NOT every device on its plan",
                median(search_ms), devices, round_trip_us, reference_ms, plan_ratio, median(gaps_us));
    std::fflush(stdout);

    // 5000 devices on a network of their own, added only now so the runs above are as they
    // were; 250 addresses a /24 need twenty of them, all in one /16 with the host.
    constexpr int MANY = 5000;
    constexpr int MANY_SPREAD_MS = 500;
    CliResult many;
    QElapsedTimer setup;
    setup.start();
    std::vector<std::string> many_addresses;
    for (int i = 0; i < MANY; ++i)
        many_addresses.push_back(dotted(device_address(0x0A400000, i)) + "/16"); // 10.64.1.1 on
    McDeviceFarm many_farm;
    bool many_ready = lab.add_network("lan1", {"10.64.0.1/16"}, many_addresses) == 1;
    if (many_ready) {
        lab.in_network(1, [&] { many_ready = many_farm.open(); });
        if (!many_ready)
            std::fprintf(stderr, "bench_nodeprobe: %s\n", many_farm.error().c_str());
    } else {
        std::fprintf(stderr, "bench_nodeprobe: %s\n", lab.error().c_str());
    }
    if (many_ready) {
        for (int i = 0; i < MANY; ++i) {
            SimDevice d;
            d.address = device_address(0x0A400000, i);
            make_param(d.param, 200000 + uint32_t(i), 0x12305, 0x102, uint32_t(i % 51), d.address, 0xFFFF0000,
                       MANY_HOST, MANY_HOST);
            many_farm.add(d);
        }
        many_farm.set_spread_ms(MANY_SPREAD_MS);
        many_farm.start();
        std::printf("lab for %d devices set up in %lld ms\n", MANY, static_cast<long long>(setup.elapsed()));
        std::fflush(stdout);
        many = cli_search(many_farm, "lan1", MANY, 10000);
        print_cli("gxtool search, 5000 over 500 ms:", many, MANY);
        std::printf("%-34s %d of %d listed; goal: all: %s\n", "gxtool search, 5000 over 500 ms:", many.listed,
                    MANY, many.listed == MANY ? "met" : "MISSED");
        std::fflush(stdout);
        many_farm.stop();
    }

    std::printf("window receive buffer granted by the kernel: %d bytes (net.core.rmem_max caps it)\n",
                buffer);
    std::printf(
        "completeness: at once %.3f, over 100 ms %.3f, bare default-buffer socket %.3f, gxtool 5000 over "
        "500 ms %.3f; gxtool at once median ratio %.2f (goal %.1f); set-ip --plan / reference %.2f%s\n",
        double(results[0].listed) / devices, double(results[1].listed) / devices, double(peer) / devices,
        double(many.listed) / MANY, at_once, AT_ONCE_GOAL, plan_ratio,
        all_took ? "" : " (not every device on its plan)");
    std::fflush(stdout);
    farm.stop();
    return 0;
}
