// The upgrade engine on its own, against the simulated boot loader on a pseudo-terminal:
// its steps as a table of answers, Stop in every step, time-outs, the read-back check,
// and the image kept until the close answer.
#include <QtTest>

#include <QFile>
#include <QTimer>

#include "bootloadersim.h"
#include "qiaptool.h"
#include "serialupgrade.h"
#include "testbytes.h"

using Step = SerialUpgrade::Step;
using Outcome = SerialUpgrade::Outcome;

Q_DECLARE_METATYPE(QList<SerialUpgrade::Step>)

namespace {

constexpr int ANSWER_MS = 10000;

} // namespace

// One engine, one simulated device, and a record of everything the engine reported.
struct Rig {
    BootloaderSim sim;
    SerialUpgrade engine;
    QList<Step> steps;
    QStringList lines;
    QSignalSpy finished{&engine, &SerialUpgrade::finished};
    QSignalSpy closed{&engine, &SerialUpgrade::closed};
    QSignalSpy exits{&engine, &SerialUpgrade::do_iap_exit};
    QSignalSpy erases{&engine, &SerialUpgrade::do_iap_erase};
    QSignalSpy writes{&engine, &SerialUpgrade::do_iap_w_blk};
    QSignalSpy reads{&engine, &SerialUpgrade::do_iap_r_blk};
    QSignalSpy ends{&engine, &SerialUpgrade::do_iap_end};

    explicit Rig(const QByteArray &image)
    {
        QObject::connect(&engine, &SerialUpgrade::step_changed, [this](Step s) { steps << s; });
        QObject::connect(&engine, &SerialUpgrade::message, [this](const QString &l) { lines << l; });
        engine.set_image(image);
    }
    int commands_after_enter() const { return erases.size() + writes.size() + reads.size() + ends.size(); }
};

class TestSerialUpgrade : public QObject
{
    Q_OBJECT

private slots:
    // Whole runs on the simulated device: the steps taken, the outcome, the log lines.
    void runs_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("last_line_before_close");
        const QList<Step> all{Step::Opening, Step::Entering, Step::Erasing, Step::Writing,
                              Step::Ending,  Step::Closing,  Step::Idle};
        QTest::newRow("success") << "" << false << all << int(Outcome::Success) << "Upgrade success!";
        QTest::newRow("success, verified")
            << "" << true << QList<Step>{Step::Opening,   Step::Entering, Step::Erasing, Step::Writing,
                                         Step::Verifying, Step::Ending,   Step::Closing, Step::Idle}
            << int(Outcome::Success) << "Upgrade success!";
        // A count of 0 is refused (-6): the device could not say, so the whole image goes.
        QTest::newRow("erase count 0")
            << "erase0" << false << all << int(Outcome::Success) << "Upgrade success!";
        QTest::newRow("echo refused")
            << "echo" << false << QList<Step>{Step::Opening, Step::Entering, Step::Erasing,
                                              Step::Writing, Step::Closing,  Step::Idle}
            << int(Outcome::WriteFailed) << "Write firmware fail!";
        QTest::newRow("bad read-back block")
            << "readsum" << true << QList<Step>{Step::Opening,   Step::Entering, Step::Erasing, Step::Writing,
                                                Step::Verifying, Step::Closing,  Step::Idle}
            << int(Outcome::VerifyFailed) << "Read flash fail!";
        QTest::newRow("line lost mid-write")
            << "hangup" << false << QList<Step>{Step::Opening, Step::Entering, Step::Erasing,
                                                Step::Writing, Step::Closing,  Step::Idle}
            << int(Outcome::WriteFailed) << "Write firmware fail!";
        QTest::newRow("port missing") << "noport" << false << QList<Step>{Step::Opening, Step::Idle}
                                      << int(Outcome::OpenFailed) << "open uart fail!";
    }
    void runs()
    {
        QFETCH(QString, fault);
        QFETCH(bool, verify);
        QFETCH(QList<Step>, steps);
        QFETCH(int, outcome);
        QFETCH(QString, last_line_before_close);
        const QByteArray image = pattern(10 * 1024 + 6, 1);
        Rig r(image);
        r.engine.set_verify(verify);
        if (fault == "erase0")
            r.sim.setEraseCount(0);
        else if (fault == "echo")
            r.sim.setUnpaddedEcho(image.size());
        else if (fault == "readsum")
            r.sim.setReadBadChecksum(3);
        else if (fault == "hangup")
            r.sim.setHangupAfterWriteBytes(2500);
        QVERIFY(r.engine.start(fault == "noport" ? QStringLiteral("/nonexistent/ttyX0") : r.sim.portName()));
        QVERIFY(QTest::qWaitFor([&] { return r.finished.size() == 1; }, ANSWER_MS));
        QCOMPARE(r.steps, steps);
        QCOMPARE(int(r.engine.outcome()), outcome);
        QCOMPARE(r.finished.first().at(0).value<Outcome>(), Outcome(outcome));
        QVERIFY(r.engine.image().isEmpty()); // released with the session
        QVERIFY(!r.engine.image_busy());
        const int close_line = r.lines.indexOf("close uart success!");
        if (fault == "noport") {
            QCOMPARE(r.lines, QStringList{last_line_before_close});
            QCOMPARE(r.exits.size(), 0);
            QVERIFY(r.sim.received().isEmpty());
        } else {
            QVERIFY2(close_line > 0 && r.lines.at(close_line - 1) == last_line_before_close,
                     qPrintable(r.lines.join(" | ")));
            QCOMPARE(r.exits.size(), 1);
        }
        if (outcome == int(Outcome::Success)) {
            QCOMPARE(r.sim.written().left(image.size()), image);
            QCOMPARE(r.engine.bytes_written(), image.size());
        }
        if (fault == "hangup") // two whole frames made it before the line went
            QCOMPARE(r.engine.bytes_written(), 2 * 1024);
        QTest::qWait(200); // nothing follows the end
        QCOMPARE(r.finished.size(), 1);
        QCOMPARE(r.exits.size(), fault == "noport" ? 0 : 1);
    }

    // An erase count below the image: by default only what fits is written and the engine
    // says so; a run that may not cut the image writes nothing and sends no end command.
    void erased_less_than_the_image_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::newRow("cut allowed (the window)") << true;
        QTest::newRow("cut refused") << false;
    }
    void erased_less_than_the_image()
    {
        QFETCH(bool, allow);
        const QByteArray image = pattern(5000, 2);
        Rig r(image);
        QSignalSpy truncated(&r.engine, &SerialUpgrade::truncated);
        int write_size_when_writing = -1;
        connect(&r.engine, &SerialUpgrade::step_changed, this, [&](Step s) {
            if (s == Step::Writing)
                write_size_when_writing = r.engine.write_size();
        });
        r.sim.setEraseCount(3);
        if (!allow)
            r.engine.set_allow_truncate(false);
        QVERIFY(r.engine.start(r.sim.portName()));
        QVERIFY(QTest::qWaitFor([&] { return r.finished.size() == 1; }, ANSWER_MS));
        if (!allow) {
            QCOMPARE(r.engine.outcome(), Outcome::TooLarge);
            QCOMPARE(r.engine.erased_size(), 3072);
            QCOMPARE(truncated.size(), 0);
            QCOMPARE(r.writes.size(), 0);
            QCOMPARE(r.ends.size(), 0);
            QCOMPARE(r.sim.requestCount(0x05), 0);
            QCOMPARE(r.sim.requestCount(0x08), 0);
            QCOMPARE(r.exits.size(), 1);
            QCOMPARE(r.engine.bytes_written(), 0);
            return;
        }
        QCOMPARE(r.engine.outcome(), Outcome::Success);
        QCOMPARE(truncated.size(), 1);
        QCOMPARE(truncated.first().at(0).toInt(), 3072);
        QCOMPARE(truncated.first().at(1).toInt(), 5000);
        QCOMPARE(r.engine.write_size(), 3072);
        QCOMPARE(r.engine.bytes_written(), 3072);
        QCOMPARE(write_size_when_writing, 3072); // known to those watching the step
        QCOMPARE(r.sim.written(), image.left(3072));
    }

    // Stop in every step: the port closes once, no answer still on its way starts another
    // command, the image stays until the close answer, and the run ends as Stopped.
    void stop_in_every_step_data()
    {
        QTest::addColumn<int>("step");
        QTest::newRow("Opening") << int(Step::Opening);
        QTest::newRow("Entering") << int(Step::Entering);
        QTest::newRow("Erasing") << int(Step::Erasing);
        QTest::newRow("Writing") << int(Step::Writing);
        QTest::newRow("Verifying") << int(Step::Verifying);
        QTest::newRow("Ending") << int(Step::Ending);
    }
    void stop_in_every_step()
    {
        QFETCH(int, step);
        const Step target = Step(step);
        const QByteArray image = pattern(8192, 3);
        Rig r(image);
        r.engine.set_verify(true);
        // A device that takes every request and answers none: each step waits for the
        // answer this test hands the engine, as the worker would.
        r.sim.setSilent(true);
        QVERIFY(r.engine.start(r.sim.portName()));
        if (target != Step::Opening) {
            QVERIFY(QTest::qWaitFor([&] { return r.engine.step() == Step::Entering; }, ANSWER_MS));
            const QList<QPair<Step, std::function<void()>>> answers{
                {Step::Erasing, [&] { r.engine.on_iap_ack(0); }},
                {Step::Writing, [&] { r.engine.on_iap_erase_ack(8); }},
                {Step::Verifying, [&] { r.engine.on_iap_w_blk_ack(0); }},
                {Step::Ending,
                 [&] {
                     // Once the worker has sent the read request it has emptied the file.
                     QVERIFY(QTest::qWaitFor([&] { return r.sim.requestCount(QIapTool::IAP_R_BLK) == 1; },
                                             ANSWER_MS));
                     QFile flash(r.reads.first().at(0).toString());
                     QVERIFY(flash.open(QIODevice::WriteOnly));
                     flash.write(image);
                     flash.close();
                     r.engine.on_iap_r_blk_ack(0);
                 }},
            };
            for (const auto &answer : answers) {
                if (r.engine.step() == target)
                    break;
                answer.second();
                QCOMPARE(r.engine.step(), answer.first);
            }
        }
        QCOMPARE(r.engine.step(), target);
        const int sent = r.commands_after_enter();

        r.engine.stop();
        QCOMPARE(r.engine.step(), Step::Closing);
        QCOMPARE(r.exits.size(), 1);
        QVERIFY(r.engine.image_busy());
        QCOMPARE(r.engine.image(), image);
        QVERIFY(!r.engine.set_image(QByteArray("new"))); // cannot replace it under the worker
        // Answers that were on their way before the worker saw the close.
        r.engine.on_iap_ack(0);
        r.engine.on_iap_erase_ack(8);
        r.engine.on_iap_w_blk_ack(0);
        r.engine.on_iap_end_ack(0);
        QCOMPARE(r.commands_after_enter(), sent);
        QCOMPARE(r.exits.size(), 1);
        QCOMPARE(r.finished.size(), 0);
        QCOMPARE(r.engine.image(), image);

        QVERIFY(QTest::qWaitFor([&] { return r.finished.size() == 1; }, ANSWER_MS));
        QCOMPARE(r.engine.outcome(), Outcome::Stopped);
        QCOMPARE(r.engine.step(), Step::Idle);
        QVERIFY(r.engine.image().isEmpty());
        QCOMPARE(r.closed.size(), 1);
        QVERIFY(r.closed.first().at(0).toBool());
        QTest::qWait(100);
        QCOMPARE(r.exits.size(), 1);
    }

    // A device that never answers: the step's own limit ends the run, naming the step. Each
    // step has a limit of its own, a second apart. The run must give up no sooner than its
    // limit (less the 5 % a coarse timer may fire early) and before a timer of the test's
    // due half a second after it: a loaded machine may run both late, but Qt fires timers
    // that are due in the order of their deadlines, so only a longer limit comes second.
    void time_outs_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("limit_ms");
        QTest::newRow("entering") << int(Step::Entering) << 500;
        QTest::newRow("writing") << int(Step::Writing) << 1500;
        QTest::newRow("ending") << int(Step::Ending) << 2500;
        QTest::newRow("erasing") << int(Step::Erasing) << 3500;
    }
    void time_outs()
    {
        QFETCH(int, step);
        QFETCH(int, limit_ms);
        const QByteArray image = pattern(4096, 4);
        Rig r(image);
        SerialUpgrade::TimeLimits limits;
        limits.enter_ms = 500;
        limits.block_ms = 1500;
        limits.end_ms = 2500;
        limits.erase_ms = 3500;
        r.engine.set_time_limits(limits);
        r.sim.setSilent(true);
        QElapsedTimer since_armed; // from the moment the step under test arms its limit
        QTimer next_limit;
        next_limit.setSingleShot(true);
        next_limit.setTimerType(Qt::PreciseTimer);
        qint64 took = -1;
        bool before_next_limit = false;
        connect(&r.engine, &SerialUpgrade::abandoned, this, [&] {
            took = since_armed.elapsed();
            before_next_limit = next_limit.isActive();
        });
        const auto armed = [&] { next_limit.start(limit_ms + 500); };
        since_armed.start();
        QVERIFY(r.engine.start(r.sim.portName()));
        // The enter limit runs from the start: it covers opening the port as well.
        if (Step(step) == Step::Entering)
            armed();
        QVERIFY(QTest::qWaitFor([&] { return r.engine.step() == Step::Entering; }, ANSWER_MS));
        if (Step(step) != Step::Entering) {
            // Answers by hand up to the step under test; the last one arms its limit.
            const QList<std::function<void()>> answers{
                [&] { r.engine.on_iap_ack(0); },
                [&] { r.engine.on_iap_erase_ack(4); },
                [&] { r.engine.on_iap_w_blk_ack(0); },
            };
            const int answered = Step(step) == Step::Erasing ? 1 : Step(step) == Step::Writing ? 2 : 3;
            for (int i = 0; i < answered; ++i) {
                if (i == answered - 1)
                    since_armed.restart();
                answers.at(i)();
            }
            armed();
        }
        QCOMPARE(r.engine.step(), Step(step));
        QVERIFY(QTest::qWaitFor([&] { return r.finished.size() == 1; }, limit_ms + ANSWER_MS));
        QCOMPARE(r.engine.outcome(), Outcome::TimedOut);
        QCOMPARE(r.engine.timed_out_step(), Step(step));
        const QString when = QString("ran out after %1 ms, its limit is %2 ms").arg(took).arg(limit_ms);
        QVERIFY2(took >= limit_ms * 95 / 100, qPrintable(when));
        QVERIFY2(before_next_limit, qPrintable(when + ", after the test's timer due 500 ms later"));
        QCOMPARE(r.exits.size(), 1);
    }

    // The read-back differs in one byte: the run fails there, before the end command.
    void read_back_differs()
    {
        const QByteArray image = pattern(3000, 5);
        Rig r(image);
        r.engine.set_verify(true);
        r.sim.setSilent(true);
        QVERIFY(r.engine.start(r.sim.portName()));
        QVERIFY(QTest::qWaitFor([&] { return r.engine.step() == Step::Entering; }, ANSWER_MS));
        r.engine.on_iap_ack(0);
        r.engine.on_iap_erase_ack(3);
        r.engine.on_iap_w_blk_ack(0);
        QCOMPARE(r.engine.step(), Step::Verifying);
        QVERIFY(QTest::qWaitFor([&] { return r.sim.requestCount(QIapTool::IAP_R_BLK) == 1; }, ANSWER_MS));
        QByteArray flash = image + QByteArray(72, '\xff');
        flash[2049] = char(flash[2049] ^ 0x10);
        QFile file(r.reads.first().at(0).toString());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(flash);
        file.close();
        r.engine.on_iap_r_blk_ack(0);
        QCOMPARE(r.engine.outcome(), Outcome::VerifyFailed);
        QCOMPARE(r.engine.mismatch_offset(), qint64(2049));
        QCOMPARE(r.ends.size(), 0);
        QCOMPARE(r.exits.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSerialUpgrade)
#include "tst_serialupgrade.moc"
