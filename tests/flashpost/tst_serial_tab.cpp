// The Serial Upgrade tab of the whole window, offscreen, against the simulated boot loader
// on a pseudo-terminal: the automatic sequence, Stop, the manual buttons, read-back, and
// the faults (no serial port, a reload while the worker may hold the image, a line that
// goes away, the window closed mid-write). Containers are made with the sample key.
#include "bootloadersim.h"
#include "container.h"
#include "keys.h"
#include "logstamp.h"
#include "packfile.h"
#include "qiaptool.h"
#include "testbytes.h"
#include "widget.h"
#include "widget_test_access.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <memory>

namespace {

constexpr int ANSWER_MS = 20000; // an answer that has not come by then is not coming

const char *const command_buttons[] = {"pushButton_IAP_REQ",   "pushButton_IAP_ERASE",
                                       "pushButton_IAP_W_BLK", "pushButton_IAP_BLK_CNT",
                                       "pushButton_IAP_R_BLK", "pushButton_IAP_END"};

// Enabled state of the tab's buttons: 1 enabled, 0 disabled, -1 not checked.
struct Buttons {
    int upgrade, stop, open, close, commands;
};

const Buttons idle{1, 0, 1, 0, 0};    // start-up, and after every close answer
const Buttons running{0, 1, 0, 1, 1}; // open answer 0 in the automatic sequence

} // namespace

// One simulated device and one window whose port list offers it.
struct Tab {
    BootloaderSim sim; // outlives the window, so the worker never sees a vanished device
    Widget w;
    QProgressBar *bar = w.findChild<QProgressBar *>("progressBar");
    int mark = 0;

    explicit Tab(int manual_mode = 0)
    {
        WidgetTestAccess::set_serial_ports(w, {{sim.portName(), QStringLiteral("simulated boot loader")}});
        WidgetTestAccess::set_manual_mode(w, manual_mode);
        mark_log();
    }

    SerialUpgrade &serial() const { return WidgetTestAccess::serial(w); }
    // Where the held image's bytes are, null when none is held: a reload would move them.
    const char *image_bytes() const
    {
        return serial().image().isEmpty() ? nullptr : serial().image().constData();
    }

    QPushButton *button(const char *name) { return w.findChild<QPushButton *>(name); }
    void click(const char *name) { button(name)->click(); }
    void set_path(const QString &path) { w.findChild<QLineEdit *>("lineEdit")->setText(path); }

    // Log lines as "<tag>: <message>"; bare lines as they are.
    QStringList log() const
    {
        static const QRegularExpression stamp = stamped_log_line(":(.*)");
        QStringList out;
        const QString text = w.findChild<QPlainTextEdit *>("plainTextEdit")->toPlainText();
        if (text.isEmpty())
            return out;
        const QStringList lines = text.split('\n');
        for (const QString &line : lines) {
            const auto m = stamp.match(line);
            out << (m.hasMatch() ? m.captured(1) : line);
        }
        return out;
    }
    void mark_log() { mark = log().size(); }
    // The lines logged since the last mark.
    QStringList since() const { return log().mid(mark); }
    bool wait_for(const QString &entry, int count = 1)
    {
        return QTest::qWaitFor([&] { return since().count(entry) >= count; }, ANSWER_MS);
    }
    QString dump() const { return since().join(" | "); }

    // Describes every button whose enabled state differs from `want`; empty when none.
    QString mismatches(const Buttons &want)
    {
        QStringList wrong;
        auto check = [&](const char *name, int expected) {
            if (expected < 0)
                return;
            if (button(name)->isEnabled() != bool(expected))
                wrong << QString::fromLatin1(name) + (expected ? " disabled" : " enabled");
        };
        check("pushButton_upgrade", want.upgrade);
        check("pushButton_stop", want.stop);
        check("pushButton_open_uart", want.open);
        check("pushButton_close_uart", want.close);
        for (const char *name : command_buttons)
            check(name, want.commands);
        return wrong.join(", ");
    }

    QByteArray loaded_image() const { return serial().image(); }

    // The worker has stopped writing for good: it has let go of the port, and every byte
    // it wrote before is in the simulator's records.
    bool writing_stopped()
    {
        return QTest::qWaitFor([&] { return !sim.openElsewhere(); }, ANSWER_MS) && sim.waitDelivered();
    }

    // Everything the window has asked of the worker so far is done, and what the worker
    // said back has been handled: a call queued to the worker's thread behind those
    // requests, which queues one back to this thread behind the answers, has come back.
    // A line that would still come must come from the device, which the test holds.
    bool worker_caught_up()
    {
        auto back = std::make_shared<bool>(false);
        QObject *window = &w;
        QMetaObject::invokeMethod(
            serial().worker(),
            [window, back] {
                QMetaObject::invokeMethod(
                    window, [back] { *back = true; }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        return QTest::qWaitFor([&] { return *back; }, ANSWER_MS);
    }
};

#define CHECK_BUTTONS(tab, want) \
    do { \
        const QString wrong_ = (tab).mismatches(want); \
        QVERIFY2(wrong_.isEmpty(), qPrintable(wrong_)); \
    } while (0)

#define WAIT_FOR(tab, entry) QVERIFY2((tab).wait_for(entry), qPrintable((tab).dump()))

class TestSerialTab : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    pkey_ptr key;
    int containers = 0;

    QString container(const QByteArray &image)
    {
        return pack_to_file(key.get(), byte_vector(image.begin(), image.end()),
                            dir.filePath(QString("fw%1.gxf").arg(++containers)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        key = sample_private_key();
    }

    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void start_up_state()
    {
        Tab t;
        CHECK_BUTTONS(t, idle);
        for (const char *name :
             {"pushButton_open_uart", "pushButton_close_uart", "pushButton_IAP_REQ", "pushButton_IAP_ERASE",
              "pushButton_IAP_W_BLK", "pushButton_IAP_BLK_CNT", "pushButton_IAP_R_BLK", "pushButton_IAP_END"})
            QVERIFY2(t.button(name)->isHidden(), name);
        QVERIFY(t.w.findChild<QLabel *>("label_notice")->isHidden());
        QVERIFY(!t.button("pushButton_upgrade")->isHidden());
        QVERIFY(!t.button("pushButton_stop")->isHidden());
        QCOMPARE(t.serial().erased_size(), 0);

        WidgetTestAccess::set_manual_mode(t.w, 1);
        for (const char *name : {"pushButton_open_uart", "pushButton_close_uart", "pushButton_IAP_REQ",
                                 "pushButton_IAP_ERASE", "pushButton_IAP_W_BLK", "pushButton_IAP_BLK_CNT",
                                 "pushButton_IAP_R_BLK", "pushButton_IAP_END", "pushButton_stop"})
            QVERIFY2(!t.button(name)->isHidden(), name);
        QVERIFY(!t.w.findChild<QLabel *>("label_notice")->isHidden());
        QVERIFY(t.button("pushButton_upgrade")->isHidden());
    }

    void port_description_follows_the_selection()
    {
        Tab t;
        WidgetTestAccess::set_serial_ports(
            t.w, {{"ttyUSB0", "USB serial adapter"}, {"ttyACM0", "boot loader CDC"}});
        auto *box = t.w.findChild<QComboBox *>("comboBox_port");
        auto *info = t.w.findChild<QLabel *>("label_portinfo");
        QCOMPARE(box->count(), 2);
        QCOMPARE(box->itemText(1), QString("ttyACM0"));
        QCOMPARE(info->text(), QString("USB serial adapter"));
        box->setCurrentIndex(1);
        QCOMPARE(info->text(), QString("boot loader CDC"));
        t.w.on_language_change(0); // re-applying the form's texts empties the description
        QCOMPARE(info->text(), QString());
    }

    void automatic_upgrade_data()
    {
        QTest::addColumn<int>("image_size");
        QTest::addColumn<int>("erase_count");
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("frames");
        QTest::addColumn<int>("last_length");
        // The last block is padded to a multiple of four bytes.
        QTest::newRow("image inside the erased area") << 5001 << 256 << 5001 << 5 << 908;
        QTest::newRow("erase answer 100, 204800-byte image") << 204800 << 100 << 102400 << 100 << 1024;
        QTest::newRow("erase count 0 (-6): the whole image") << 3000 << 0 << 3000 << 3 << 952;
    }

    void automatic_upgrade()
    {
        QFETCH(int, image_size);
        QFETCH(int, erase_count);
        QFETCH(int, written);
        QFETCH(int, frames);
        QFETCH(int, last_length);
        Tab t;
        const QByteArray image = pattern(image_size, 1);
        t.set_path(container(image));
        t.sim.setEraseCount(quint32(erase_count));
        t.sim.setSilent(true); // holds the sequence after the open answer

        t.click("pushButton_upgrade");
        CHECK_BUTTONS(t, idle); // Upgrade stays enabled until the open answer
        WAIT_FOR(t, "Serial: open uart success!");
        CHECK_BUTTONS(t, running);
        QCOMPARE(t.bar->value(), 0);

        t.sim.setSilent(false);
        WAIT_FOR(t, "Serial: close uart success!");
        CHECK_BUTTONS(t, idle);
        QCOMPARE(t.since(),
                 QStringList({"SYS: firmware load success!", "Serial: open uart success!",
                              "Serial: Enter upgrade success!", "Serial: Erase ...", "Serial: Erase success!",
                              "Serial: Programming ...", "Serial: Write firmware success!",
                              "Serial: Upgrade success!", "Serial: close uart success!"}));
        QCOMPARE(t.serial().erased_size(), erase_count > 0 ? erase_count * 1024 : image_size);

        const QList<BootloaderSim::Frame> got = t.sim.frames();
        QCOMPARE(got.size(), frames);
        for (const BootloaderSim::Frame &f : got)
            QVERIFY(f.checksumOk);
        QCOMPARE(int(got.last().length), last_length);
        QCOMPARE(t.sim.written().left(written), image.left(written));
        QCOMPARE(t.sim.requestCount(0x04), 1);
        QCOMPARE(t.sim.requestCount(0x08), 1);
        QCOMPARE(t.bar->value(), 100);
        QVERIFY(!t.image_bytes()); // the close answer released the image
    }

    void upgrade_that_cannot_start_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("with_path");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("opens");
        QTest::newRow("empty firmware path")
            << QString() << false << QStringList{"SYS: please input firmware path!"} << 0;
        QTest::newRow("port that cannot be opened")
            << "/nonexistent/ttyFP0" << true
            << QStringList{"SYS: firmware load success!", "Serial: open uart fail!"} << 1;
    }

    void upgrade_that_cannot_start()
    {
        QFETCH(QString, port);
        QFETCH(bool, with_path);
        QFETCH(QStringList, lines);
        QFETCH(int, opens);
        Tab t;
        if (!port.isEmpty())
            WidgetTestAccess::set_serial_ports(t.w, {{port, QString()}});
        if (with_path)
            t.set_path(container(pattern(2048, 2)));
        QSignalSpy enter(&t.serial(), &SerialUpgrade::do_iap_enter);
        t.click("pushButton_upgrade");
        QTRY_COMPARE_WITH_TIMEOUT(t.since().size(), lines.size(), ANSWER_MS);
        QVERIFY(t.worker_caught_up());
        QCOMPARE(t.since(), lines);
        QCOMPARE(enter.size(), opens);
        CHECK_BUTTONS(t, idle);
        QVERIFY(t.sim.received().isEmpty());
    }

    void empty_port_list_data()
    {
        QTest::addColumn<int>("manual_mode");
        QTest::addColumn<QString>("button");
        QTest::newRow("Upgrade") << 0 << "pushButton_upgrade";
        QTest::newRow("Open") << 1 << "pushButton_open_uart";
    }

    // Without a serial port at start-up there is no port name to send: one line, nothing
    // loaded, nothing sent.
    void empty_port_list()
    {
        QFETCH(int, manual_mode);
        QFETCH(QString, button);
        Tab t(manual_mode);
        WidgetTestAccess::set_serial_ports(t.w, {});
        QCOMPARE(t.w.findChild<QComboBox *>("comboBox_port")->count(), 0);
        QCOMPARE(t.w.findChild<QLabel *>("label_portinfo")->text(), QString());
        t.set_path(container(pattern(1024, 3)));
        QSignalSpy enter(&t.serial(), &SerialUpgrade::do_iap_enter);
        t.click(qPrintable(button));
        QVERIFY(t.worker_caught_up());
        QCOMPARE(t.since(), QStringList{"Serial: no serial port found, connect one and restart the tool!"});
        QCOMPARE(enter.size(), 0);
        QVERIFY(!t.image_bytes());
        CHECK_BUTTONS(t, idle);
    }

    void stop_during_the_write()
    {
        Tab t;
        const QByteArray image = pattern(24 * 1024, 4); // held at the third block: far from its end
        t.set_path(container(image));
        t.click("pushButton_upgrade");
        QVERIFY2(QTest::qWaitFor([&] { return t.sim.frames().size() >= 3; }, ANSWER_MS),
                 qPrintable(t.dump()));
        t.sim.holdAnswers(true); // the write is surely still running when Stop comes

        t.click("pushButton_stop");
        QCOMPARE(t.bar->value(), 0);
        CHECK_BUTTONS(t, (Buttons{1, 0, -1, -1, -1}));
        WAIT_FOR(t, "Serial: close uart success!");
        CHECK_BUTTONS(t, idle);
        QVERIFY(t.writing_stopped());
        QVERIFY(t.sim.frames().size() < 24);
        QVERIFY(image.startsWith(t.sim.written()));
        QVERIFY(!t.since().contains("Serial: Write firmware success!"));
        QCOMPARE(t.since().count("Serial: close uart success!"), 1);
        QVERIFY(!t.image_bytes());

        // A later Upgrade starts again from opening the port.
        t.sim.holdAnswers(false);
        t.sim.clearRecords();
        t.mark_log();
        t.click("pushButton_upgrade");
        WAIT_FOR(t, "Serial: close uart success!");
        QCOMPARE(t.since().mid(0, 3),
                 QStringList({"SYS: firmware load success!", "Serial: open uart success!",
                              "Serial: Enter upgrade success!"}));
        QVERIFY2(t.since().contains("Serial: Upgrade success!"), qPrintable(t.dump()));
        QCOMPARE(t.sim.written(), image);
    }

    void upgrade_between_stop_and_the_close_answer_data()
    {
        QTest::addColumn<bool>("writing");
        QTest::newRow("stopped while entering") << false;
        QTest::newRow("stopped during the write") << true;
    }

    // Stop only asks the worker to close; until its answer the worker may still read the
    // image, and the answer frees whatever image is loaded then. A click in between must
    // neither free the image nor start anything.
    void upgrade_between_stop_and_the_close_answer()
    {
        QFETCH(bool, writing);
        Tab t;
        const QByteArray image = pattern(24 * 1024, 5);
        t.set_path(container(image));
        if (writing) {
            t.click("pushButton_upgrade");
            QVERIFY2(QTest::qWaitFor([&] { return t.sim.frames().size() >= 2; }, ANSWER_MS),
                     qPrintable(t.dump()));
            t.sim.holdAnswers(true); // still writing when the clicks come
        } else {
            t.sim.setSilent(true);
            t.click("pushButton_upgrade");
            WAIT_FOR(t, "Serial: open uart success!");
        }
        const char *lent = t.image_bytes();
        QVERIFY(lent);
        QSignalSpy enter(&t.serial(), &SerialUpgrade::do_iap_enter);
        t.mark_log();

        // Both clicks in one turn of the event loop: the close answer cannot have arrived.
        t.click("pushButton_stop");
        t.click("pushButton_upgrade");
        QCOMPARE(t.since(), QStringList{"Serial: port still closing, please try again!"});
        QCOMPARE(enter.size(), 0);
        QCOMPARE(t.image_bytes(), lent);
        QCOMPARE(t.loaded_image(), image);

        WAIT_FOR(t, "Serial: close uart success!");
        QVERIFY(t.writing_stopped());
        QVERIFY(image.startsWith(t.sim.written()));
        QVERIFY(!t.image_bytes());
        CHECK_BUTTONS(t, idle);

        // Once closed, Upgrade works again.
        t.sim.setSilent(false);
        t.sim.holdAnswers(false);
        t.sim.clearRecords();
        t.mark_log();
        t.click("pushButton_upgrade");
        WAIT_FOR(t, "Serial: close uart success!");
        QVERIFY2(t.since().contains("Serial: Upgrade success!"), qPrintable(t.dump()));
        QCOMPARE(t.sim.written(), image);
    }

    // A manual write holds the image with no close on the way; Upgrade (shown once the
    // manual mode is switched off) must not reload it under the worker.
    void reload_refused_while_a_manual_write_runs()
    {
        Tab t(1);
        const QByteArray image = pattern(24 * 1024, 6);
        t.set_path(container(image));
        t.click("pushButton_open_uart");
        WAIT_FOR(t, "Serial: open uart success!");
        t.click("pushButton_IAP_ERASE");
        WAIT_FOR(t, "Serial: Erase blk=256");
        t.click("pushButton_IAP_W_BLK");
        QVERIFY2(QTest::qWaitFor([&] { return t.sim.frames().size() >= 2; }, ANSWER_MS),
                 qPrintable(t.dump()));
        t.sim.holdAnswers(true); // the write cannot end before the checks below
        const char *lent = t.image_bytes();

        WidgetTestAccess::set_manual_mode(t.w, 0);
        QVERIFY(t.button("pushButton_upgrade")->isEnabled());
        QSignalSpy enter(&t.serial(), &SerialUpgrade::do_iap_enter);
        t.mark_log();
        t.click("pushButton_upgrade");
        QCOMPARE(t.since(), QStringList{"Serial: port still closing, please try again!"});
        QCOMPARE(enter.size(), 0);
        QCOMPARE(t.image_bytes(), lent);

        t.sim.holdAnswers(false);
        WAIT_FOR(t, "Serial: Write firmware success!");
        QCOMPARE(t.sim.written(), image);
        QCOMPARE(t.loaded_image(), image);
        // The write is over: a load is allowed again.
        t.click("pushButton_upgrade");
        WAIT_FOR(t, "SYS: firmware load success!");
        QCOMPARE(enter.size(), 1);
    }

    void answers_queued_before_a_stop_start_nothing_data()
    {
        QTest::addColumn<QByteArray>("slot");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("line");
        QTest::newRow("enter answer") << QByteArray("on_iap_ack") << 0 << "Serial: Enter upgrade success!";
        QTest::newRow("enter failure") << QByteArray("on_iap_ack") << -5 << "Serial: Enter upgrade fail!";
        QTest::newRow("erase answer") << QByteArray("on_iap_erase_ack") << 100 << "Serial: Erase success!";
        QTest::newRow("erase failure") << QByteArray("on_iap_erase_ack") << 0 << "Serial: Erase fail!";
        QTest::newRow("write answer")
            << QByteArray("on_iap_w_blk_ack") << 0 << "Serial: Write firmware success!";
        QTest::newRow("write failure")
            << QByteArray("on_iap_w_blk_ack") << -6 << "Serial: Write firmware fail!";
        QTest::newRow("end answer") << QByteArray("on_iap_end_ack") << 0 << "Serial: Upgrade success!";
    }

    // An answer the worker sent before it saw Stop's close request is shown, but the
    // abandoned sequence does not move on (an erase started then would tick for ever).
    void answers_queued_before_a_stop_start_nothing()
    {
        QFETCH(QByteArray, slot);
        QFETCH(int, result);
        QFETCH(QString, line);
        Tab t;
        t.set_path(container(pattern(4096, 7)));
        t.sim.setSilent(true);
        t.click("pushButton_upgrade");
        WAIT_FOR(t, "Serial: open uart success!");
        QSignalSpy erase(&t.serial(), &SerialUpgrade::do_iap_erase);
        QSignalSpy write(&t.serial(), &SerialUpgrade::do_iap_w_blk);
        QSignalSpy end(&t.serial(), &SerialUpgrade::do_iap_end);
        QSignalSpy exit(&t.serial(), &SerialUpgrade::do_iap_exit);
        t.mark_log();

        t.click("pushButton_stop");
        QVERIFY(QMetaObject::invokeMethod(&t.serial(), slot.constData(), Qt::DirectConnection,
                                          Q_ARG(int, result)));
        QCOMPARE(t.since(), QStringList{line});
        QVERIFY(!WidgetTestAccess::erase_progress_running(t.w));
        WAIT_FOR(t, "Serial: close uart success!");
        QVERIFY(t.writing_stopped());
        QVERIFY(t.worker_caught_up());
        QCOMPARE(erase.size() + write.size() + end.size(), 0);
        QCOMPARE(exit.size(), 1);
        QCOMPARE(t.since().count("Serial: close uart success!"), 1);
        QCOMPARE(t.bar->value(), 0);
        CHECK_BUTTONS(t, idle);
    }

    void line_lost_mid_sequence_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<QString>("failure");
        QTest::newRow("during the write") << "write"
                                          << "Serial: Write firmware fail!";
        QTest::newRow("while entering") << "enter"
                                        << "Serial: Enter upgrade fail!";
        QTest::newRow("Stop right after the loss") << "stop" << QString();
    }

    // An adapter pulled mid-upgrade: the sequence ends by itself (or by Stop) with one
    // close answer, and the tool neither crashes nor spins.
    void line_lost_mid_sequence()
    {
        QFETCH(QString, when);
        QFETCH(QString, failure);
        Tab t;
        t.set_path(container(pattern(64 * 1024, 8)));
        if (when == "write") {
            t.sim.setHangupAfterWriteBytes(3000); // in the middle of the third frame
            t.click("pushButton_upgrade");
        } else {
            t.sim.setSilent(true);
            t.click("pushButton_upgrade");
            WAIT_FOR(t, "Serial: open uart success!");
            t.sim.hangup();
            if (when == "stop")
                t.click("pushButton_stop");
        }
        WAIT_FOR(t, "Serial: close uart success!");
        QVERIFY(t.worker_caught_up());
        if (!failure.isEmpty())
            QVERIFY2(t.since().indexOf(failure) >= 0 &&
                         t.since().indexOf(failure) < t.since().indexOf("Serial: close uart success!"),
                     qPrintable(t.dump()));
        QVERIFY2(!t.since().contains("Serial: Upgrade success!"), qPrintable(t.dump()));
        QCOMPARE(t.since().count("Serial: close uart success!"), 1);
        CHECK_BUTTONS(t, idle);
        QVERIFY(!t.image_bytes());
        QVERIFY(!WidgetTestAccess::erase_progress_running(t.w));

        // A vanished device must not keep a core busy.
        const double before = process_cpu_seconds();
        QTest::qWait(1000);
        const double used = process_cpu_seconds() - before;
        QVERIFY2(used < 0.5, qPrintable(QString("%1 s of CPU in 1 s idle").arg(used)));
    }

    void manual_erase_and_write_data()
    {
        QTest::addColumn<int>("erase_count");
        QTest::addColumn<QString>("erase_line");
        QTest::addColumn<int>("erased_size");
        QTest::addColumn<QString>("write_line");
        QTest::addColumn<int>("written");
        QTest::newRow("erase answer 3")
            << 3 << "Serial: Erase blk=3" << 3072 << "Serial: Write firmware success!" << 3072;
        // A count of 0 is rejected (-6); the write is asked for -6144 bytes and the worker
        // finds nothing to send.
        QTest::newRow("erase answer -6")
            << 0 << "Serial: Erase blk=-6" << -6144 << "Serial: Upgrade fail!" << 0;
    }

    void manual_erase_and_write()
    {
        QFETCH(int, erase_count);
        QFETCH(QString, erase_line);
        QFETCH(int, erased_size);
        QFETCH(QString, write_line);
        QFETCH(int, written);
        Tab t(1);
        const QByteArray image = pattern(5000, 9);
        t.set_path(container(image));
        t.sim.setEraseCount(quint32(erase_count));
        t.sim.setBlockCount(0);

        t.click("pushButton_open_uart");
        WAIT_FOR(t, "Serial: open uart success!");
        CHECK_BUTTONS(t, (Buttons{-1, -1, 0, 1, 1}));

        t.click("pushButton_IAP_W_BLK"); // no erase answer yet
        WAIT_FOR(t, "Serial: please erase first!");
        QVERIFY(t.button("pushButton_IAP_W_BLK")->isEnabled());

        t.click("pushButton_IAP_REQ");
        QVERIFY(!t.button("pushButton_IAP_REQ")->isEnabled());
        WAIT_FOR(t, "Serial: Enter upgrade success!");

        t.click("pushButton_IAP_ERASE");
        QVERIFY(!t.button("pushButton_IAP_ERASE")->isEnabled());
        WAIT_FOR(t, erase_line);
        QCOMPARE(t.serial().erased_size(), erased_size);

        t.click("pushButton_IAP_W_BLK");
        QVERIFY(!t.button("pushButton_IAP_W_BLK")->isEnabled());
        WAIT_FOR(t, write_line);
        QCOMPARE(t.sim.written().size(), (written + 3) / 4 * 4);
        QCOMPARE(t.sim.written().left(written), image.left(written));

        t.click("pushButton_IAP_BLK_CNT");
        WAIT_FOR(t, "blk=0");

        t.click("pushButton_IAP_END");
        WAIT_FOR(t, "Serial: Upgrade success!");
        t.sim.inject(QByteArray(1, '\x01')); // the application starts once the end is answered
        WAIT_FOR(t, "Serial: app runing");

        t.click("pushButton_close_uart");
        WAIT_FOR(t, "Serial: close uart success!");
        CHECK_BUTTONS(t, idle);
        QVERIFY(!t.image_bytes());

        QCOMPARE(t.since(), QStringList({"SYS: firmware load success!", "Serial: open uart success!",
                                         "SYS: firmware load success!", "Serial: please erase first!",
                                         "Serial: Enter upgrade success!", "Serial: Erase ...", erase_line,
                                         "SYS: firmware load success!", "Serial: Programming ...", write_line,
                                         "blk=0", "Serial: Upgrade success!", "Serial: app runing",
                                         "Serial: close uart success!"}));
        // The block-count line is bare: no time stamp, no tag.
        const QStringList raw = t.w.findChild<QPlainTextEdit *>("plainTextEdit")->toPlainText().split('\n');
        QVERIFY(raw.contains("blk=0"));
    }

    void read_flash_data()
    {
        QTest::addColumn<int>("flash_size");
        QTest::addColumn<int>("bad_block");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("stored");
        QTest::newRow("three blocks") << 2500 << -1 << "Serial: Read flash success!" << 2500;
        QTest::newRow("bad checksum in the second block") << 2500 << 1 << "Serial: Read flash fail!" << 1024;
    }

    // Read flash empties the file named in the path field and stores the flash read back.
    void read_flash()
    {
        QFETCH(int, flash_size);
        QFETCH(int, bad_block);
        QFETCH(QString, line);
        QFETCH(int, stored);
        Tab t(1);
        const QByteArray flash = pattern(flash_size, 10);
        t.sim.setFlash(flash);
        t.sim.setReadBadChecksum(bad_block);
        t.set_path(container(pattern(1024, 11)));
        t.click("pushButton_open_uart");
        WAIT_FOR(t, "Serial: open uart success!");
        t.click("pushButton_IAP_REQ");
        WAIT_FOR(t, "Serial: Enter upgrade success!");
        t.click("pushButton_IAP_BLK_CNT"); // the read-back takes its block total from here
        WAIT_FOR(t, "blk=3");

        const QString target = dir.filePath(QString("readback-%1.bin").arg(bad_block + 1));
        {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(8000, 'x'));
        }
        t.set_path(target);
        t.click("pushButton_IAP_R_BLK");
        QVERIFY(!t.button("pushButton_IAP_R_BLK")->isEnabled());
        WAIT_FOR(t, line);
        QFile in(target);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QCOMPARE(in.readAll(), flash.left(stored));
        if (bad_block < 0)
            QCOMPARE(t.bar->value(), 100);
    }

    void read_flash_without_a_path()
    {
        Tab t(1);
        t.set_path(container(pattern(1024, 12)));
        t.click("pushButton_open_uart");
        WAIT_FOR(t, "Serial: open uart success!");
        t.set_path(QString());
        t.mark_log();
        t.click("pushButton_IAP_R_BLK");
        QVERIFY(t.worker_caught_up());
        QCOMPARE(t.since(), QStringList{"Serial: please input firmware path!"});
        QVERIFY(t.button("pushButton_IAP_R_BLK")->isEnabled());
        QCOMPARE(t.sim.requestCount(0x06), 0);
    }

    // The device says nothing while it erases; the bar ticks every 200 ms until the answer.
    void erase_progress_ticks_until_the_answer()
    {
        Tab t(1);
        t.set_path(container(pattern(1024, 13)));
        t.click("pushButton_open_uart");
        WAIT_FOR(t, "Serial: open uart success!");
        t.sim.holdAnswers(true); // the erase answer comes when the test lets it
        t.click("pushButton_IAP_ERASE");
        QVERIFY(WidgetTestAccess::erase_progress_running(t.w));
        QTRY_VERIFY_WITH_TIMEOUT(t.bar->value() >= 2, ANSWER_MS);
        QVERIFY(!t.since().contains("Serial: Erase blk=256"));
        t.sim.holdAnswers(false);
        WAIT_FOR(t, "Serial: Erase blk=256");
        QCOMPARE(t.bar->value(), 0);
        QVERIFY(!WidgetTestAccess::erase_progress_running(t.w));
        QCOMPARE(t.serial().erased_size(), 256 * 1024);
    }

    void erase_progress_ends_with_the_port_data()
    {
        QTest::addColumn<bool>("erase_first");
        QTest::newRow("Close during the erase") << true;
        QTest::newRow("erase asked for after Close") << false;
    }

    // A closed port answers no erase, so closing must end the ticking.
    void erase_progress_ends_with_the_port()
    {
        QFETCH(bool, erase_first);
        Tab t(1);
        t.sim.setSilent(true);
        t.set_path(container(pattern(1024, 14)));
        t.click("pushButton_open_uart");
        WAIT_FOR(t, "Serial: open uart success!");
        if (erase_first) {
            t.click("pushButton_IAP_ERASE");
            QTRY_VERIFY_WITH_TIMEOUT(t.bar->value() >= 1, ANSWER_MS);
            for (int i = 0; i < 150; ++i) // a long erase leaves the bar full
                t.w.on_erase_procent_timeout();
            QCOMPARE(t.bar->value(), 100);
            t.click("pushButton_close_uart");
            QCOMPARE(t.bar->value(), 0);
            QVERIFY(!WidgetTestAccess::erase_progress_running(t.w));
        } else {
            t.click("pushButton_close_uart");
            t.click("pushButton_IAP_ERASE"); // still enabled until the close answer
            QVERIFY(WidgetTestAccess::erase_progress_running(t.w));
        }
        WAIT_FOR(t, "Serial: close uart success!");
        QVERIFY(!WidgetTestAccess::erase_progress_running(t.w));
        QCOMPARE(t.bar->value(), 0);
        CHECK_BUTTONS(t, idle);
    }

    void unknown_message_shows_text_up_to_the_first_zero()
    {
        Tab t;
        t.w.on_iap_unknown_msg(QByteArray("boot v2\0junk", 12));
        QCOMPARE(t.since(), QStringList{"Serial: msg:boot v2"});
    }

    // The worker may be writing when the window goes: its thread is stopped and waited for
    // before the worker and the image are freed (the sanitizer build would catch a read of
    // freed memory).
    void closing_the_window_mid_write()
    {
        BootloaderSim sim;
        auto w = std::make_unique<Widget>();
        WidgetTestAccess::set_serial_ports(*w, {{sim.portName(), QString()}});
        w->findChild<QLineEdit *>("lineEdit")->setText(container(pattern(150 * 1024, 15)));
        w->findChild<QPushButton *>("pushButton_upgrade")->click();
        QVERIFY(QTest::qWaitFor([&] { return sim.frames().size() >= 2; }, ANSWER_MS));
        sim.holdAnswers(true); // still writing when the window goes
        w.reset();
        // The window took its port with it: nothing more can be written.
        QVERIFY(!sim.openElsewhere());
        QVERIFY(sim.waitDelivered());
        QVERIFY(sim.frames().size() < 150);
    }
};

QTEST_MAIN(TestSerialTab)
#include "tst_serial_tab.moc"
