// Fuzz target: the serial worker's receive parser, fed arbitrary chunks for each command
// it can have pending, through the worker's port-less session (QIapTool::open_detached).
// The input is a script of operations, one byte each (value % 8):
//   0  deliver a chunk: 16-bit length (% 2048), then that many bytes
//   1  enter request      2  erase      3  write an image: 16-bit size (% 5121)
//   4  block count        5  read back to a scratch file    6  end
//   7  the worker's timer fires, when it is running (as the event loop would do it)
// A small model of the protocol runs alongside and holds every answer to what the
// worker's header promises: only the pending command is answered, at most once, with
// the value the device's bytes give; a write or read-back never counts more blocks than
// went out, and a write reports success only once every block has been sent.
#include "fuzz_files.h"
#include "fuzz_support.h"

#include "qiaptool.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>

#include <algorithm>
#include <vector>

namespace {

enum Sig { Procent, EnterAck, Ack, EraseAck, WriteAck, CountAck, ReadAck, EndAck, AppRun };
struct Event {
    Sig sig;
    int value;
};

std::string g_readback;
std::vector<uint8_t> g_image;

// What the worker should be doing, followed from the outside.
struct Model {
    quint32 cmd = QIapTool::IAP_NONE;
    bool due = false;      // the pending command is unanswered
    bool timer = false;    // the worker's timer is running
    bool settling = false; // enter: answered, waiting for quiet
    QByteArray stream;     // erase, count, end: bytes received since the command went out
    int blocks_total = 0;  // write: blocks of the image
    int remaining = 0;     // write: image bytes not sent yet
    int sent = 0;          // write: blocks sent; read-back: block requests sent
    int accepted = 0;      // blocks the worker counted (its progress reports)
    int last_procent = -1;
};

uint32_t le32(const QByteArray &b, int at)
{
    const auto u = [&](int i) { return uint32_t(static_cast<unsigned char>(b[at + i])); };
    return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

void issue(Model &m, quint32 cmd, bool timer)
{
    m.cmd = cmd;
    m.due = true;
    m.timer = timer;
    m.settling = false;
    m.stream.clear();
    m.sent = 0;
    m.accepted = 0;
    m.last_procent = -1;
}

// Progress reports, then at most one answer, which must be the pending command's.
void check_events(Model &m, const std::vector<Event> &events)
{
    int answers = 0;
    for (const Event &e : events) {
        if (e.sig == Procent) {
            FUZZ_CHECK(m.due && (m.cmd == QIapTool::IAP_W_BLK || m.cmd == QIapTool::IAP_R_BLK));
            FUZZ_CHECK(e.value >= 0 && e.value <= 100 && e.value >= m.last_procent);
            m.last_procent = e.value;
            ++m.accepted;
            // A block is counted only after it went out (write) or was asked for (read).
            FUZZ_CHECK(m.accepted <= m.sent);
            continue;
        }
        ++answers;
        FUZZ_CHECK_EQ(answers, 1);
        if (e.sig == AppRun) {
            FUZZ_CHECK(m.cmd == QIapTool::IAP_NONE);
            FUZZ_CHECK_EQ(e.value, 0);
            continue;
        }
        FUZZ_CHECK(m.due);
        m.due = false;
        m.timer = false;
        switch (e.sig) {
        case Ack:
            FUZZ_CHECK(m.cmd == QIapTool::IAP_REQ && m.settling);
            FUZZ_CHECK_EQ(e.value, 0);
            break;
        case EraseAck: {
            FUZZ_CHECK(m.cmd == QIapTool::IAP_ERASE && m.stream.size() >= 5);
            const int32_t v = int32_t(le32(m.stream, 1));
            FUZZ_CHECK_EQ(e.value, v != 0 ? v : QIapTool::IAP_ERR_ANSWER);
            break;
        }
        case CountAck:
            FUZZ_CHECK(m.cmd == QIapTool::IAP_BLK_CNT && m.stream.size() >= 5);
            FUZZ_CHECK_EQ(e.value, int32_t(le32(m.stream, 1)));
            break;
        case WriteAck:
            FUZZ_CHECK(m.cmd == QIapTool::IAP_W_BLK);
            FUZZ_CHECK(e.value == 0 || e.value == QIapTool::IAP_ERR_ANSWER);
            if (e.value == 0) {
                // Success means the whole image went out and every block was echoed.
                FUZZ_CHECK_EQ(m.remaining, 0);
                FUZZ_CHECK_EQ(m.sent, m.blocks_total);
                FUZZ_CHECK_EQ(m.accepted, m.blocks_total);
            }
            break;
        case ReadAck: {
            FUZZ_CHECK(m.cmd == QIapTool::IAP_R_BLK);
            FUZZ_CHECK(e.value == 0 || e.value == QIapTool::IAP_ERR_ANSWER);
            FUZZ_CHECK(m.sent >= 1);
            const qint64 stored = QFile(QString::fromStdString(g_readback)).size();
            FUZZ_CHECK(stored >= 0 && stored <= qint64(m.accepted + 1) * QIapTool::IAP_BLK_SIZE);
            break;
        }
        case EndAck:
            if (m.cmd == QIapTool::IAP_W_BLK) {
                // A write with nothing to send ends at its first time-out.
                FUZZ_CHECK_EQ(e.value, QIapTool::IAP_ERR_EMPTY);
                FUZZ_CHECK_EQ(m.remaining, 0);
            } else {
                FUZZ_CHECK(m.cmd == QIapTool::IAP_END);
                FUZZ_CHECK_EQ(e.value, 0);
                FUZZ_CHECK(!m.stream.isEmpty() && m.stream[0] == char(QIapTool::IAP_END));
            }
            break;
        default: FUZZ_CHECK(!"an answer the worker never sends here");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_iap_receive";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    // The worker's trace line for every stray byte would bury the fuzzer's output.
    QLoggingCategory::setFilterRules(QStringLiteral("flashpost.iap.debug=false"));
    g_readback = fuzz_scratch_path("readback.bin");
    g_image.resize(5 * QIapTool::IAP_BLK_SIZE);
    for (size_t i = 0; i < g_image.size(); ++i)
        g_image[i] = uint8_t(i * 7 + 3);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzReader in(data, size);
    QIapTool worker;
    std::vector<Event> events;
    const auto record = [&events](Sig sig) { return [&events, sig](int v) { events.push_back({sig, v}); }; };
    QObject::connect(&worker, &QIapTool::do_procent, record(Procent));
    QObject::connect(&worker, &QIapTool::do_iap_enter_ack, record(EnterAck));
    QObject::connect(&worker, &QIapTool::do_iap_ack, record(Ack));
    QObject::connect(&worker, &QIapTool::do_iap_erase_ack, record(EraseAck));
    QObject::connect(&worker, &QIapTool::do_iap_w_blk_ack, record(WriteAck));
    QObject::connect(&worker, &QIapTool::do_iap_blk_cnt_ack, record(CountAck));
    QObject::connect(&worker, &QIapTool::do_iap_r_blk_ack, record(ReadAck));
    QObject::connect(&worker, &QIapTool::do_iap_end_ack, record(EndAck));
    QObject::connect(&worker, &QIapTool::do_iap_app_run_ack, record(AppRun));
    worker.open_detached();

    Model m;
    while (!in.empty()) {
        events.clear();
        switch (in.byte() % 8) {
        case 0: {
            size_t got = 0;
            const uint8_t *bytes = in.take(in.le16() % 2048, &got);
            const QByteArray chunk(reinterpret_cast<const char *>(bytes), int(got));
            // Bytes for the pending answer count from where its answer began; the rest
            // of a chunk that completes an answer is dropped by the worker.
            if (m.due && !chunk.isEmpty()) {
                if (m.cmd == QIapTool::IAP_REQ && !m.settling) {
                    m.settling = chunk[0] == char(QIapTool::IAP_REQ);
                    m.timer = true;
                }
                m.stream += chunk;
            } else if (!chunk.isEmpty()) {
                m.stream = chunk;
            }
            worker.receive(chunk);
            check_events(m, events);
            if (!chunk.isEmpty() && m.cmd == QIapTool::IAP_END)
                m.cmd = QIapTool::IAP_NONE; // answered or not, the end is over
            // A counted block that is not the last one starts the pause before the next.
            for (const Event &e : events)
                if (e.sig == Procent && m.due)
                    m.timer = true;
            continue;
        }
        case 1:
            worker.on_iap_req();
            issue(m, QIapTool::IAP_REQ, true);
            break;
        case 2:
            worker.on_iap_erase();
            issue(m, QIapTool::IAP_ERASE, false);
            break;
        case 3: {
            const int image_size = in.le16() % (int(g_image.size()) + 1);
            worker.on_iap_w_blk(g_image.data(), image_size);
            issue(m, QIapTool::IAP_W_BLK, true);
            m.remaining = image_size;
            m.blocks_total = (image_size + QIapTool::IAP_BLK_SIZE - 1) / QIapTool::IAP_BLK_SIZE;
            break;
        }
        case 4:
            worker.on_iap_blk_cnt();
            issue(m, QIapTool::IAP_BLK_CNT, false);
            break;
        case 5:
            worker.on_iap_r_blk(QString::fromStdString(g_readback));
            issue(m, QIapTool::IAP_R_BLK, true);
            break;
        case 6:
            worker.on_iap_end();
            issue(m, QIapTool::IAP_END, false);
            break;
        default:
            if (!m.timer)
                continue;
            worker.on_timeout();
            if (m.cmd == QIapTool::IAP_W_BLK) {
                m.timer = false;
                if (m.remaining > 0) {
                    m.remaining -= std::min(m.remaining, int(QIapTool::IAP_BLK_SIZE));
                    ++m.sent;
                }
            } else if (m.cmd == QIapTool::IAP_R_BLK) {
                m.timer = false;
                ++m.sent;
            } else if (m.cmd == QIapTool::IAP_REQ && m.settling) {
                m.timer = false;
            }
            break;
        }
        check_events(m, events);
    }
    return 0;
}
