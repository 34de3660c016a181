// The serial worker against a simulated boot loader on a pseudo-terminal, wired by the
// upgrade engine exactly as the window and gxtool use it: the worker in the engine's
// thread, commands sent as the engine's own signals, answers observed in the test's thread.
// The engine runs no sequence here (nothing automatic is started), so every command is the
// test's.
#include <QtTest>

#include <QSerialPort>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

#include <pthread.h>
#include <sched.h>

#include "bootloadersim.h"
#include "messagecapture.h"
#include "programrun.h"
#include "qiaptool.h"
#include "queuedspy.h"
#include "serialupgrade.h"
#include "testbytes.h"

namespace {

// The worker's trace lines, by the name users give QT_LOGGING_RULES.
const char *const kIapCategory = "flashpost.iap";

// Debug and warning lines from any thread, for the checks on the worker's trace lines and
// on Qt's complaints about objects torn down in the wrong thread.
std::unique_ptr<MessageCapture> g_capture;

// The worker's trace lines that start with `prefix`.
QStringList trace_lines(const QString &prefix) { return g_capture->lines(kIapCategory, prefix); }

constexpr int ANSWER_MS = 5000; // an answer that has not come by then is not coming
constexpr int QUIET_MS = 300;   // long enough for a wrong extra answer to show up
} // namespace

// One simulator, one engine with its worker and thread, and a spy on every answer.
struct Rig {
    BootloaderSim sim;
    std::unique_ptr<SerialUpgrade> engine = std::make_unique<SerialUpgrade>();
    QIapTool *worker = engine->worker();
    QueuedSpy procent{worker, &QIapTool::do_procent};
    QueuedSpy enter{worker, &QIapTool::do_iap_enter_ack};
    QueuedSpy exit{worker, &QIapTool::do_iap_exit_ack};
    QueuedSpy app_run{worker, &QIapTool::do_iap_app_run_ack};
    QueuedSpy ack{worker, &QIapTool::do_iap_ack};
    QueuedSpy erase{worker, &QIapTool::do_iap_erase_ack};
    QueuedSpy w_blk{worker, &QIapTool::do_iap_w_blk_ack};
    QueuedSpy blk_cnt{worker, &QIapTool::do_iap_blk_cnt_ack};
    QueuedSpy r_blk{worker, &QIapTool::do_iap_r_blk_ack};
    QueuedSpy end{worker, &QIapTool::do_iap_end_ack};

    bool open()
    {
        emit engine->do_iap_enter(sim.portName());
        return enter.wait(ANSWER_MS) && enter.last().at(0).toInt() == 0;
    }
};

// On an open port, enter on a line that does not fall quiet after its first enter answer,
// and return once the worker has taken an answer: its retries have stopped, and it waits
// for the line to fall quiet, which it does not until the test turns the chatter off.
// `waiting` tells whether the entry is still unreported then (see entries_before_next).
static void enter_until_quiet_wait(Rig &rig, bool *waiting)
{
    rig.sim.setEnterChatter(true);
    emit rig.engine->do_iap_req();
    // The retries stop with the first answer taken: the count stands still for many of
    // their periods.
    int seen = -1;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const int now = rig.sim.requestCount(0x03);
                     if (now > 0 && now == seen && rig.sim.answersSent() > 0)
                         return true;
                     seen = now;
                     QTest::qWait(20 * QIapTool::IAP_REQ_INTERVAL_MS);
                     return false;
                 },
                 ANSWER_MS),
             "the enter retries did not stop");
    *waiting = rig.ack.isEmpty();
}

// A pseudo-terminal hands the simulator's bytes on through a kernel worker, which a busy
// machine can hold up for longer than the quiet time: the line then falls quiet by itself
// and the entry is reported, rightly, before the test's next command. This tells that case
// from an entry reported after the command: the number of entries the worker had reported
// when it came to the next event queued to it, read once the test's thread has received
// every report emitted before that moment (-1 until then).
static std::shared_ptr<int> entries_before_next(Rig &rig)
{
    auto entries = std::make_shared<int>(-1);
    QMetaObject::invokeMethod(
        rig.worker,
        [&rig, entries] {
            QMetaObject::invokeMethod(
                &rig.ack, [&rig, entries] { *entries = rig.ack.size(); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return entries;
}

// Runs `scenario` (on a fresh rig, from the worker's quiet wait to the point where the
// worker's answer to the next command is in) until the line stayed busy throughout, at
// most five times. `next` sends the command; the scenario's checks follow in `check`.
static void in_quiet_wait(const std::function<void(Rig &)> &next, const std::function<void(Rig &)> &check)
{
    for (int attempt = 1;; ++attempt) {
        Rig rig;
        QVERIFY(rig.open());
        bool waiting = false;
        enter_until_quiet_wait(rig, &waiting);
        if (QTest::currentTestFailed())
            return;
        std::shared_ptr<int> entries = waiting ? entries_before_next(rig) : nullptr;
        if (entries) {
            next(rig);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(QTest::qWaitFor([&] { return *entries >= 0; }, ANSWER_MS));
        }
        if (entries && *entries == 0) {
            check(rig);
            return;
        }
        QVERIFY2(attempt < 5, "the line fell quiet before the command in every try");
        qInfo("try %d: the line fell quiet before the command; again", attempt);
    }
}

// The line going away and the end of the quiet wait reach the worker as two events, and
// which it takes first is the scheduler's choice when the whole quiet time passes without
// its thread running. At real-time priority (where the system allows it) that does not
// happen, and the worker meets the loss while it still waits.
static void run_worker_without_delay(Rig &rig)
{
    QMetaObject::invokeMethod(
        rig.worker,
        [] {
            sched_param param{};
            param.sched_priority = 5; // below the simulator's, which it must not hold up
            [[maybe_unused]] const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        },
        Qt::BlockingQueuedConnection);
}

class TestIapTool : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void frame_on_the_wire();
    void write_data();
    void write();
    void erase_data();
    void erase();
    void block_count_data();
    void block_count();
    void enter_data();
    void enter();
    void enter_ignores_other_chunks();
    void enter_then_erase_data();
    void enter_then_erase();
    void enter_quiet_wait_replaced_data();
    void enter_quiet_wait_replaced();
    void new_command_ends_retries();
    void end_data();
    void end();
    void end_drops_wrong_chunk();
    void read_back_data();
    void read_back();
    void late_bytes_after_write_data();
    void late_bytes_after_write();
    void open_and_exit();
    void line_lost_data();
    void line_lost();
    void destroy_while_busy();
    void trace_category();
    void trace_follows_logging_rules_data();
    void trace_follows_logging_rules();
};

void TestIapTool::initTestCase() { g_capture = std::make_unique<MessageCapture>(); }

void TestIapTool::init() { g_capture->clear(); }

void TestIapTool::cleanupTestCase() { g_capture.reset(); }

// The whole frame of a four-byte image, byte for byte: the checksum covers the length
// field and the data, 04 00 00 00 01 02 03 04, and is 0x000E.
void TestIapTool::frame_on_the_wire()
{
    Rig rig;
    QVERIFY(rig.open());
    QByteArray image = QByteArray::fromHex("01020304");
    emit rig.engine->do_iap_w_blk(image.data(), image.size());
    QVERIFY(rig.w_blk.wait(ANSWER_MS));
    QCOMPARE(rig.w_blk.last().at(0).toInt(), 0);
    QCOMPARE(rig.sim.received().toHex(' '), QByteArray("05 00 0e 00 04 00 00 00 01 02 03 04"));
}

void TestIapTool::write_data()
{
    QTest::addColumn<int>("size");           // image size handed to the worker
    QTest::addColumn<bool>("unpadded");      // device echoes the image bytes, not the padded length
    QTest::addColumn<int>("piece");          // echo cut into pieces of this many bytes (0: whole)
    QTest::addColumn<QList<int>>("lengths"); // length fields of the frames sent
    QTest::addColumn<QList<int>>("progress");
    QTest::addColumn<QList<int>>("writeAnswer");
    QTest::addColumn<QList<int>>("endAnswer");

    using L = QList<int>;
    QTest::newRow("1025 bytes: 1024, then one byte padded to 4")
        << 1025 << false << 0 << L{1024, 4} << L{50, 100} << L{0} << L{};
    QTest::newRow("exactly one block") << 1024 << false << 0 << L{1024} << L{100} << L{0} << L{};
    QTest::newRow("three blocks, last one 952")
        << 3000 << false << 0 << L{1024, 1024, 952} << L{33, 66, 100} << L{0} << L{};
    QTest::newRow("echo in pieces") << 2050 << false << 2 << L{1024, 1024, 4} << L{33, 66, 100} << L{0}
                                    << L{};
    QTest::newRow("unpadded echo of the short last block")
        << 1025 << true << 0 << L{1024, 4} << L{50} << L{-6} << L{};
    QTest::newRow("size 0: nothing to send") << 0 << false << 0 << L{} << L{} << L{} << L{-13};
    QTest::newRow("negative size") << -6144 << false << 0 << L{} << L{} << L{} << L{-13};
}

void TestIapTool::write()
{
    QFETCH(int, size);
    QFETCH(bool, unpadded);
    QFETCH(int, piece);
    QFETCH(QList<int>, lengths);
    QFETCH(QList<int>, progress);
    QFETCH(QList<int>, writeAnswer);
    QFETCH(QList<int>, endAnswer);

    Rig rig;
    if (unpadded)
        rig.sim.setUnpaddedEcho(size);
    rig.sim.setSplit(piece, 3);
    QVERIFY(rig.open());
    QByteArray image = pattern(size);
    emit rig.engine->do_iap_w_blk(image.data(), size);

    QueuedSpy &answer = writeAnswer.isEmpty() ? rig.end : rig.w_blk;
    QVERIFY(answer.wait(ANSWER_MS));
    QTest::qWait(QUIET_MS);
    QCOMPARE(ints(rig.w_blk), writeAnswer);
    QCOMPARE(ints(rig.end), endAnswer);
    QCOMPARE(ints(rig.procent), progress);

    const QList<BootloaderSim::Frame> frames = rig.sim.frames();
    QCOMPARE(frames.size(), lengths.size());
    int offset = 0;
    int wire = 0;
    for (int i = 0; i < frames.size(); ++i) {
        const BootloaderSim::Frame &f = frames.at(i);
        QCOMPARE(int(f.code), 0x05);
        QCOMPARE(int(f.length), lengths.at(i));
        QVERIFY2(f.checksumOk, qPrintable(QString("frame %1").arg(i)));
        const QByteArray carried = image.mid(offset, 1024);
        QCOMPARE(f.data.left(carried.size()), carried);
        offset += carried.size();
        wire += 8 + int(f.length);
        // Blocks are paced: the next one leaves only after the worker's pause.
        if (i > 0) {
            QVERIFY(frames.at(i - 1).answeredUs >= 0);
            QVERIFY2(f.firstByteUs - frames.at(i - 1).answeredUs >= 5000,
                     qPrintable(QString("frame %1 followed its answer after %2 us")
                                    .arg(i)
                                    .arg(f.firstByteUs - frames.at(i - 1).answeredUs)));
        }
    }
    QCOMPARE(rig.sim.received().size(), wire);
    QCOMPARE(rig.sim.requestCount(0x05), lengths.size());
}

void TestIapTool::erase_data()
{
    QTest::addColumn<quint32>("count");
    QTest::addColumn<int>("piece");
    QTest::addColumn<int>("result");
    QTest::newRow("256 blocks") << quint32(256) << 0 << 256;
    QTest::newRow("device reports 0") << quint32(0) << 0 << -6;
    QTest::newRow("answer in two chunks") << quint32(300) << 3 << 300;
    QTest::newRow("answer byte by byte") << quint32(70000) << 1 << 70000;
    QTest::newRow("count above the int range passes as signed") << quint32(0xFFFFFFFF) << 0 << -1;
}

void TestIapTool::erase()
{
    QFETCH(quint32, count);
    QFETCH(int, piece);
    QFETCH(int, result);
    Rig rig;
    rig.sim.setEraseCount(count);
    rig.sim.setSplit(piece, 30);
    QVERIFY(rig.open());
    emit rig.engine->do_iap_erase();
    QVERIFY(rig.erase.wait(ANSWER_MS));
    QTest::qWait(QUIET_MS);
    QCOMPARE(ints(rig.erase), QList<int>{result});
    QCOMPARE(rig.sim.received(), QByteArray(1, '\x04'));
}

void TestIapTool::block_count_data()
{
    QTest::addColumn<qint64>("count");
    QTest::newRow("none") << qint64(0);
    QTest::newRow("seven") << qint64(7);
}

void TestIapTool::block_count()
{
    QFETCH(qint64, count);
    Rig rig;
    rig.sim.setBlockCount(count);
    QVERIFY(rig.open());
    emit rig.engine->do_iap_blk_cnt();
    QVERIFY(rig.blk_cnt.wait(ANSWER_MS));
    QCOMPARE(ints(rig.blk_cnt), QList<int>{int(count)});
    QCOMPARE(rig.sim.received(), QByteArray(1, '\x07'));
}

// A device that is slow to answer or still booting gets several 0x03 and may answer each;
// the worker reports its entry once.
void TestIapTool::enter_data()
{
    QTest::addColumn<int>("ignored");
    QTest::addColumn<int>("lag"); // enter requests that come before the first answer leaves
    QTest::newRow("answers the first request") << 0 << 0;
    QTest::newRow("ignores the first three") << 3 << 0;
    QTest::newRow("answers each request late") << 0 << 6;
}

void TestIapTool::enter()
{
    QFETCH(int, ignored);
    QFETCH(int, lag);
    Rig rig;
    rig.sim.setIgnoredEnterRequests(ignored);
    rig.sim.setEnterAnswerLag(lag);
    QVERIFY(rig.open());
    emit rig.engine->do_iap_req();
    QVERIFY(rig.ack.wait(ANSWER_MS));
    QTest::qWait(QUIET_MS);
    QCOMPARE(ints(rig.ack), QList<int>{0});
    QVERIFY(rig.sim.requestCount(0x03) >= ignored + 1);
    if (lag > 0)
        QVERIFY2(rig.sim.answersSent() > 1, "the late device should have answered more than once");
    // The retries have stopped.
    const int sent = rig.sim.requestCount(0x03);
    QTest::qWait(100);
    QCOMPARE(rig.sim.requestCount(0x03), sent);
    QCOMPARE(rig.sim.received(), QByteArray(sent, '\x03'));
}

void TestIapTool::enter_ignores_other_chunks()
{
    Rig rig;
    rig.sim.setSilent(true);
    QVERIFY(rig.open());
    QElapsedTimer clock;
    clock.start();
    emit rig.engine->do_iap_req();
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.requestCount(0x03) >= 3, ANSWER_MS);
    // Never faster than one request per 5 ms, and nothing before the first 5 ms are up.
    QVERIFY(rig.sim.requestCount(0x03) <= clock.elapsed() / 5 + 1);

    rig.sim.inject(QByteArray::fromHex("0003"));
    QTest::qWait(100);
    QVERIFY(rig.ack.isEmpty());
    const int before = rig.sim.requestCount(0x03);
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.requestCount(0x03) > before + 2, ANSWER_MS);

    rig.sim.inject(QByteArray::fromHex("03"));
    QVERIFY(rig.ack.wait(ANSWER_MS));
    QCOMPARE(ints(rig.ack), QList<int>{0});
    QTest::qWait(50);
    const int after = rig.sim.requestCount(0x03);
    QTest::qWait(100);
    QCOMPARE(rig.sim.requestCount(0x03), after);
}

// A device answers every enter request it gets, and behind a USB adapter the answers come
// late, so several more follow the first. The entry is reported only after they have died
// down, so the erase answer and everything after it are read from a clean line. The late
// lines hold their answers back by requests, not by time: what the worker sees is the same
// however busy the machine is.
void TestIapTool::enter_then_erase_data()
{
    QTest::addColumn<int>("lag"); // enter requests that come before the first answer leaves
    QTest::newRow("prompt answers") << 0;
    // Four retry periods, 20 ms: an adapter's latency, within the quiet time.
    QTest::newRow("answers 20 ms late (USB adapter)") << 4;
    // Nine periods, 45 ms, and the answers owed keep coming for as long after the first.
    QTest::newRow("answers later than the quiet time") << 9;
}

void TestIapTool::enter_then_erase()
{
    QFETCH(int, lag);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Rig rig;
    rig.sim.setEraseCount(3);
    rig.sim.setEnterAnswerLag(lag);
    QVERIFY(rig.open());

    emit rig.engine->do_iap_req();
    QVERIFY(rig.ack.wait(ANSWER_MS));
    const int requests = rig.sim.requestCount(0x03);
    const int answered = rig.sim.answersSent();

    emit rig.engine->do_iap_erase();
    QVERIFY(rig.erase.wait(ANSWER_MS));
    QCOMPARE(ints(rig.erase), QList<int>{3});
    // Every enter request was answered, and every answer had left before the entry was
    // reported.
    QCOMPARE(answered, requests);
    QVERIFY2(requests > lag, qPrintable(QString("%1 enter requests").arg(requests)));

    QByteArray image = pattern(3000);
    emit rig.engine->do_iap_w_blk(image.data(), image.size());
    QVERIFY(rig.w_blk.wait(ANSWER_MS));
    QCOMPARE(ints(rig.w_blk), QList<int>{0});
    emit rig.engine->do_iap_r_blk(dir.filePath("flash.bin"));
    QVERIFY(rig.r_blk.wait(ANSWER_MS));
    QTest::qWait(QUIET_MS);

    QCOMPARE(ints(rig.ack), QList<int>{0});
    QCOMPARE(ints(rig.r_blk), QList<int>{0});
    QCOMPARE(ints(rig.procent), (QList<int>{33, 66, 100, 33, 66, 100}));
    QCOMPARE(rig.sim.written(), image);
    QFile file(dir.filePath("flash.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), image);
    // On the wire: the enter requests, then erase, three frames, three read requests.
    const QByteArray received = rig.sim.received();
    QCOMPARE(received.left(requests + 1), QByteArray(requests, '\x03') + '\x04');
    QCOMPARE(rig.sim.requestCount(0x03), requests);
    QCOMPARE(rig.sim.requestCount(0x04), 1);
    QCOMPARE(rig.sim.requestCount(0x05), 3);
    QCOMPARE(rig.sim.requestCount(0x06), 3);
    QCOMPARE(received.right(3), QByteArray(3, '\x06'));
    // No byte was left over to be read as an answer to a command already answered.
    const QStringList stray = trace_lines("on_ready_read m_buffer[0]=");
    QVERIFY2(stray.isEmpty(), qPrintable(stray.join('|')));
}

// While the worker waits for the line to fall quiet the enter request is still pending:
// exit abandons it and a new command replaces it; either way no entry is reported later.
// A fresh enter request starts over and is answered once.
void TestIapTool::enter_quiet_wait_replaced_data()
{
    QTest::addColumn<QString>("next");
    QTest::newRow("exit") << "exit";
    QTest::newRow("block count") << "blk_cnt";
    QTest::newRow("read-back whose file cannot be opened") << "r_blk";
    QTest::newRow("enter again") << "req";
}

void TestIapTool::enter_quiet_wait_replaced()
{
    QFETCH(QString, next);
    QTemporaryDir dir;
    const auto send_next = [&](Rig &rig) {
        if (next == "exit") {
            emit rig.engine->do_iap_exit();
            QVERIFY(rig.exit.wait(ANSWER_MS));
            QCOMPARE(ints(rig.exit), QList<int>{0});
        } else if (next == "blk_cnt") {
            // The stale enter answers still on the line become its answer: the caller asked
            // before the entry was reported. What matters here is that it replaced the enter.
            emit rig.engine->do_iap_blk_cnt();
            QVERIFY(rig.blk_cnt.wait(ANSWER_MS));
        } else if (next == "r_blk") {
            emit rig.engine->do_iap_r_blk(dir.filePath("missing/flash.bin"));
            QVERIFY(rig.r_blk.wait(ANSWER_MS));
            QCOMPARE(ints(rig.r_blk), QList<int>{-4});
        } else {
            emit rig.engine->do_iap_req();
        }
    };
    in_quiet_wait(send_next, [&](Rig &rig) {
        // The line falls quiet; a quiet wait still running would end long before QUIET_MS.
        rig.sim.setEnterChatter(false);
        if (next == "req")
            QVERIFY(rig.ack.wait(ANSWER_MS));
        QTest::qWait(QUIET_MS);
        QCOMPARE(ints(rig.ack), next == "req" ? QList<int>{0} : QList<int>{});
        QCOMPARE(rig.blk_cnt.size(), next == "blk_cnt" ? 1 : 0);
        QCOMPARE(rig.sim.requestCount(0x07), next == "blk_cnt" ? 1 : 0);
        QCOMPARE(rig.sim.requestCount(0x06), 0);
        QVERIFY(trace_lines("on_timeout default bug!").isEmpty());
        if (next == "exit") {
            QSerialPort other(rig.sim.portName());
            QVERIFY(other.open(QIODevice::ReadWrite));
        }
    });
}

// A command replaces the pending one, and with it that command's retries.
void TestIapTool::new_command_ends_retries()
{
    Rig rig;
    rig.sim.setSilent(true);
    QVERIFY(rig.open());
    emit rig.engine->do_iap_req();
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.requestCount(0x03) >= 2, ANSWER_MS);
    emit rig.engine->do_iap_blk_cnt();
    QTRY_COMPARE_WITH_TIMEOUT(rig.sim.requestCount(0x07), 1, ANSWER_MS);
    const int sent = rig.sim.requestCount(0x03);
    QTest::qWait(100);
    QCOMPARE(rig.sim.requestCount(0x03), sent);
    QVERIFY(trace_lines("on_timeout default bug!").isEmpty());
    QVERIFY(rig.ack.isEmpty());
}

void TestIapTool::end_data()
{
    QTest::addColumn<bool>("appRuns");
    QTest::newRow("end answered") << false;
    QTest::newRow("end answered, application starts") << true;
}

void TestIapTool::end()
{
    QFETCH(bool, appRuns);
    Rig rig;
    QVERIFY(rig.open());
    emit rig.engine->do_iap_end();
    QVERIFY(rig.end.wait(ANSWER_MS));
    // The application starts after the worker has taken the end answer.
    if (appRuns) {
        rig.sim.inject(QByteArray::fromHex("01"));
        QVERIFY(rig.app_run.wait(ANSWER_MS));
    }
    QTest::qWait(QUIET_MS);
    QCOMPARE(ints(rig.end), QList<int>{0});
    QCOMPARE(ints(rig.app_run), appRuns ? QList<int>{0} : QList<int>{});
    QCOMPARE(rig.sim.received(), QByteArray(1, '\x08'));
}

// After the end request the first chunk is its answer, right or wrong; a later 01 is the
// application starting.
void TestIapTool::end_drops_wrong_chunk()
{
    Rig rig;
    rig.sim.setSilent(true);
    QVERIFY(rig.open());
    emit rig.engine->do_iap_end();
    QTRY_COMPARE_WITH_TIMEOUT(rig.sim.requestCount(0x08), 1, ANSWER_MS);
    rig.sim.inject(QByteArray::fromHex("01"));
    QTest::qWait(QUIET_MS);
    QVERIFY(rig.end.isEmpty());
    QVERIFY(rig.app_run.isEmpty());
    rig.sim.inject(QByteArray::fromHex("01"));
    QVERIFY(rig.app_run.wait(ANSWER_MS));
    QCOMPARE(ints(rig.app_run), QList<int>{0});
    QVERIFY(rig.end.isEmpty());
    // The trace line follows the answer in the worker's thread.
    QTRY_VERIFY_WITH_TIMEOUT(trace_lines("on_ready_read m_buffer[0]=1").size() >= 1, ANSWER_MS);
}

void TestIapTool::read_back_data()
{
    QTest::addColumn<int>("flashSize");
    QTest::addColumn<qint64>("total"); // block count answer before the read-back; -1: enter instead (total 0)
    QTest::addColumn<int>("badSumBlock");
    QTest::addColumn<int>("longBlock"); // block announcing 1025 bytes
    QTest::addColumn<int>("piece");
    QTest::addColumn<bool>("fileOk");
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<int>>("progress");
    QTest::addColumn<int>("stored"); // bytes of the flash found in the file

    using L = QList<int>;
    QTest::newRow("block total 0 stores one block")
        << 3000 << qint64(-1) << -1 << -1 << 0 << true << 0 << L{} << 1024;
    QTest::newRow("three blocks") << 3000 << qint64(3) << -1 << -1 << 0 << true << 0 << L{33, 66, 100}
                                  << 3000;
    QTest::newRow("bad checksum in the second block")
        << 3000 << qint64(3) << 1 << -1 << 0 << true << -6 << L{33} << 1024;
    QTest::newRow("1025 bytes announced") << 3000 << qint64(3) << -1 << 0 << 0 << true << -6 << L{} << 0;
    QTest::newRow("1025 bytes announced in pieces")
        << 3000 << qint64(3) << -1 << 1 << 100 << true << -6 << L{33} << 1024;
    QTest::newRow("blocks assembled from pieces")
        << 2048 << qint64(2) << -1 << -1 << 300 << true << 0 << L{50, 100} << 2048;
    QTest::newRow("file cannot be opened") << 2048 << qint64(2) << -1 << -1 << 0 << false << -4 << L{} << 0;
}

void TestIapTool::read_back()
{
    QFETCH(int, flashSize);
    QFETCH(qint64, total);
    QFETCH(int, badSumBlock);
    QFETCH(int, longBlock);
    QFETCH(int, piece);
    QFETCH(bool, fileOk);
    QFETCH(int, result);
    QFETCH(QList<int>, progress);
    QFETCH(int, stored);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = fileOk ? dir.filePath("flash.bin") : dir.filePath("missing/flash.bin");
    if (fileOk) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(5000, 'x')); // replaced, not appended to
    }

    Rig rig;
    const QByteArray flash = pattern(flashSize);
    rig.sim.setFlash(flash);
    rig.sim.setReadBadChecksum(badSumBlock);
    rig.sim.setReadAnnouncedLength(longBlock, 1025);
    QVERIFY(rig.open());
    if (total < 0) {
        emit rig.engine->do_iap_req();
        QVERIFY(rig.ack.wait(ANSWER_MS));
    } else {
        rig.sim.setBlockCount(total);
        emit rig.engine->do_iap_blk_cnt();
        QVERIFY(rig.blk_cnt.wait(ANSWER_MS));
    }
    rig.sim.setSplit(piece, 40);
    rig.sim.clearRecords();
    g_capture->clear();

    emit rig.engine->do_iap_r_blk(path);
    QVERIFY(rig.r_blk.wait(ANSWER_MS * 2));
    QTest::qWait(QUIET_MS + (piece ? 1000 : 0)); // the rest of a rejected block, if any
    QCOMPARE(ints(rig.r_blk), QList<int>{result});
    QCOMPARE(ints(rig.procent), progress);
    if (fileOk) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), flash.left(stored));
    } else {
        QCOMPARE(rig.sim.requestCount(0x06), 0);
    }

    const QStringList partial = trace_lines("on_ready_read IAP_R_BLK=");
    if (piece > 0 && result == 0) {
        // One line per incomplete piece, each with the bytes held so far.
        QVERIFY2(partial.size() >= 2, qPrintable(partial.join('|')));
        for (const QString &line : partial) {
            const int held = line.mid(int(strlen("on_ready_read IAP_R_BLK="))).toInt();
            QVERIFY2(held >= 8 && held < 8 + 1024, qPrintable(line));
        }
    }
    if (piece == 0)
        QVERIFY2(partial.isEmpty(), qPrintable(partial.join('|')));
}

// Bytes that come after a write has been answered are not a second answer; before this
// rule they restarted a timer that no longer existed.
void TestIapTool::late_bytes_after_write_data()
{
    QTest::addColumn<bool>("unpadded");
    QTest::addColumn<QByteArray>("late");
    QTest::addColumn<int>("result");
    QTest::newRow("after success, the same echo again") << false << QByteArray::fromHex("0504000000") << 0;
    QTest::newRow("after a rejected echo, the right one") << true << QByteArray::fromHex("0504000000") << -6;
}

void TestIapTool::late_bytes_after_write()
{
    QFETCH(bool, unpadded);
    QFETCH(QByteArray, late);
    QFETCH(int, result);
    Rig rig;
    QByteArray image = pattern(1025);
    if (unpadded)
        rig.sim.setUnpaddedEcho(image.size());
    QVERIFY(rig.open());
    emit rig.engine->do_iap_w_blk(image.data(), image.size());
    QVERIFY(rig.w_blk.wait(ANSWER_MS));
    const int progress = rig.procent.size();
    rig.sim.inject(late);
    rig.sim.inject(late, 30);
    QTest::qWait(QUIET_MS);
    QCOMPARE(ints(rig.w_blk), QList<int>{result});
    QCOMPARE(rig.procent.size(), progress);
    QVERIFY(rig.end.isEmpty());
    QCOMPARE(rig.sim.requestCount(0x05), 2);
    emit rig.engine->do_iap_exit();
    QVERIFY(rig.exit.wait(ANSWER_MS));
}

void TestIapTool::open_and_exit()
{
    Rig rig;
    // Nothing open: the exit answer still comes.
    emit rig.engine->do_iap_exit();
    QVERIFY(rig.exit.wait(ANSWER_MS));
    QCOMPARE(ints(rig.exit), QList<int>{0});

    emit rig.engine->do_iap_enter("/dev/pts/no-such-port");
    QVERIFY(rig.enter.wait(ANSWER_MS));
    QCOMPARE(ints(rig.enter), QList<int>{-4});
    // A command with no port open is ignored.
    emit rig.engine->do_iap_erase();
    QTest::qWait(QUIET_MS);
    QVERIFY(rig.erase.isEmpty());

    rig.enter.clear();
    QVERIFY(rig.open());
    // Opening again releases the first port before taking the new one.
    QVERIFY(rig.open());
    emit rig.engine->do_iap_exit();
    QVERIFY(rig.exit.wait(ANSWER_MS));
    QCOMPARE(ints(rig.exit), (QList<int>{0, 0}));
    emit rig.engine->do_iap_erase();
    QTest::qWait(QUIET_MS);
    QVERIFY(rig.erase.isEmpty());
    QVERIFY(rig.sim.received().isEmpty());
    // The port is free again for anyone.
    QSerialPort other(rig.sim.portName());
    QVERIFY(other.open(QIODevice::ReadWrite));
}

// The line goes away (adapter unplugged, pty closed): the pending command is answered with
// a failure, the worker does not spin, and exit still answers.
void TestIapTool::line_lost_data()
{
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("result");
    QTest::newRow("mid-write") << "write"
                               << "w_blk" << -5;
    QTest::newRow("mid-frame") << "frame"
                               << "w_blk" << -5;
    QTest::newRow("during enter retries") << "enter"
                                          << "ack" << -5;
    QTest::newRow("while enter answers die down") << "enter-quiet"
                                                  << "ack" << -5;
    QTest::newRow("during read-back") << "read"
                                      << "r_blk" << -5;
    QTest::newRow("end pending") << "end"
                                 << "end" << -5;
    QTest::newRow("idle, then erase") << "idle"
                                      << "erase" << 0;
    QTest::newRow("idle, then write") << "idle-write"
                                      << "w_blk" << -5;
}

void TestIapTool::line_lost()
{
    QFETCH(QString, phase);
    QFETCH(QString, answer);
    QFETCH(int, result);

    Rig rig;
    QByteArray image = pattern(64 * 1024);
    QTemporaryDir dir;
    if (phase == "write")
        rig.sim.setHangupAfterWriteBytes(3 * 1032);
    if (phase == "frame")
        rig.sim.setHangupAfterWriteBytes(2 * 1032 + 500);
    if (phase == "enter" || phase == "end")
        rig.sim.setSilent(true);
    if (phase == "read") {
        rig.sim.setFlash(pattern(20 * 1024));
        rig.sim.setBlockCount(20);
    }
    QVERIFY(rig.open());

    if (phase == "enter-quiet") {
        run_worker_without_delay(rig);
        bool waiting = false;
        enter_until_quiet_wait(rig, &waiting);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(waiting);
        rig.sim.hangup();
    } else if (phase == "write" || phase == "frame") {
        emit rig.engine->do_iap_w_blk(image.data(), image.size());
    } else if (phase == "enter") {
        emit rig.engine->do_iap_req();
        QTRY_VERIFY_WITH_TIMEOUT(rig.sim.requestCount(0x03) >= 3, ANSWER_MS);
        rig.sim.hangup();
    } else if (phase == "read") {
        emit rig.engine->do_iap_blk_cnt();
        QVERIFY(rig.blk_cnt.wait(ANSWER_MS));
        emit rig.engine->do_iap_r_blk(dir.filePath("flash.bin"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.sim.requestCount(0x06) >= 3, ANSWER_MS);
        rig.sim.hangup();
    } else if (phase == "end") {
        emit rig.engine->do_iap_end();
        QTRY_COMPARE_WITH_TIMEOUT(rig.sim.requestCount(0x08), 1, ANSWER_MS);
        rig.sim.hangup();
    } else {
        rig.sim.hangup();
        // The command goes once the worker has taken the hang-up with nothing pending, so
        // it meets a port that is gone rather than being the command the loss fails.
        QTRY_COMPARE_WITH_TIMEOUT(trace_lines("on_error line lost").size(), 1, ANSWER_MS);
        if (phase == "idle")
            emit rig.engine->do_iap_erase();
        else
            emit rig.engine->do_iap_w_blk(image.data(), image.size());
    }

    const QMap<QString, QueuedSpy *> spies{{"w_blk", &rig.w_blk},
                                           {"ack", &rig.ack},
                                           {"r_blk", &rig.r_blk},
                                           {"end", &rig.end},
                                           {"erase", &rig.erase}};
    QueuedSpy *spy = spies.value(answer);
    QVERIFY(spy->wait(ANSWER_MS));
    QCOMPARE(ints(*spy), QList<int>{result});
    QVERIFY(!rig.sim.lineUp());

    // No busy loop: over a second the whole process stays mostly idle.
    const double cpu0 = process_cpu_seconds();
    QTest::qWait(1000);
    const double cpu = process_cpu_seconds() - cpu0;
    QVERIFY2(cpu < 0.5, qPrintable(QString("%1 s of CPU in 1 s after the line went away").arg(cpu)));
    QCOMPARE(spy->size(), 1);

    emit rig.engine->do_iap_exit();
    QVERIFY(rig.exit.wait(ANSWER_MS));
    QCOMPARE(ints(rig.exit), QList<int>{0});
}

// The worker's thread is quit and waited for, then the worker deleted, possibly with a port
// open and retries running: nothing may be torn down from the wrong thread, and the port
// must be free afterwards.
void TestIapTool::destroy_while_busy()
{
    Rig rig;
    rig.sim.setSilent(true);
    QVERIFY(rig.open());
    emit rig.engine->do_iap_req();
    QTRY_VERIFY_WITH_TIMEOUT(rig.sim.requestCount(0x03) >= 2, ANSWER_MS);
    g_capture->clear();

    QThread *thread = rig.worker->thread();
    thread->quit();
    QVERIFY(thread->wait(ANSWER_MS));
    QVERIFY(rig.sim.waitDelivered()); // a request written just before the thread ended
    const QByteArray sent = rig.sim.received();
    rig.engine.reset(); // the engine deletes the worker once its thread has stopped
    rig.worker = nullptr;
    QVERIFY(!rig.sim.openElsewhere());
    QVERIFY(rig.sim.waitDelivered());
    QCOMPARE(rig.sim.received(), sent); // nothing more, not even on the way out
    const QStringList complaints = g_capture->lines();
    for (const QString &line : complaints)
        QVERIFY2(!line.contains("thread", Qt::CaseInsensitive), qPrintable(line));
    QSerialPort other(rig.sim.portName());
    QVERIFY(other.open(QIODevice::ReadWrite));
}

// A stray byte with nothing pending makes one trace line, under the worker's own category
// and nowhere else. Expected on, as with no rules at all, unless trace_follows_logging_rules
// runs this under rules of its own and says what they leave.
void TestIapTool::trace_category()
{
    const bool expected = !qEnvironmentVariableIsSet("IAPTOOL_EXPECT_TRACE") ||
                          qEnvironmentVariableIntValue("IAPTOOL_EXPECT_TRACE") != 0;
    QIapTool worker;
    worker.open_detached();
    worker.receive(QByteArray(1, '\x01'));
    QCOMPARE(trace_lines("on_ready_read m_buffer[0]=1").size(), expected ? 1 : 0);
    QCOMPARE(g_capture->lines().filter("on_ready_read").size(), expected ? 1 : 0);
}

// Users switch the trace lines with QT_LOGGING_RULES: trace_category again in a process of
// its own, which reads the rules at start as the programs do.
void TestIapTool::trace_follows_logging_rules_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("shown");
    QTest::newRow("worker off") << "flashpost.iap.debug=false" << false;
    QTest::newRow("all of flashpost off") << "flashpost.*=false" << false;
    QTest::newRow("everything off but the worker") << "*.debug=false;flashpost.iap.debug=true" << true;
    QTest::newRow("the window off") << "flashpost.window.debug=false" << true;
}

void TestIapTool::trace_follows_logging_rules()
{
    QFETCH(QString, rules);
    QFETCH(bool, shown);
    ProgramOptions options;
    options.environment = QStringList{"QT_LOGGING_RULES=" + rules,
                                      QStringLiteral("IAPTOOL_EXPECT_TRACE=") + (shown ? "1" : "0")};
    options.limit_ms = 60000;
    const ProgramRun child =
        run_program(QCoreApplication::applicationFilePath(), {"trace_category"}, options);
    QVERIFY2(child.status == 0, (child.out + child.err).constData());
    QVERIFY2(child.out.contains("PASS   : TestIapTool::trace_category()"),
             (child.out + child.err).constData());
}

QTEST_GUILESS_MAIN(TestIapTool)
#include "tst_iaptool.moc"
