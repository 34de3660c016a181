// What the engine counts as a download served, against real TLS clients on 127.0.0.1 whose
// sockets have a small receive buffer, so that what a client has not taken stays
// unacknowledged in the server's send queue. A 256 KiB image fits that queue whole, so the
// server's writes all succeed at once whatever the client does: a device that takes part
// of the image and then resets or falls silent must still end as a failure, whose report
// says how much of the image it acknowledged; an honest device, a slow one included, is a
// success; a stop ends the wait for the acknowledgement at once, and the wait does not spin.
#include "ota_engine.h"
#include "selfsigned.h"
#include "testbytes.h"
#include "tls_client.h"

#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

const QByteArray ota_user = "device";
const QByteArray ota_pass = "s3cret-pass-1234";
constexpr int image_size = 256 * 1024;
constexpr int record_size = 16384; // image bytes in one TLS record
constexpr int small_receive_buffer = 4096;

QByteArray request()
{
    return "GET /firmware.gxf HTTP/1.1\r\nmalloc: " + ota_user.toBase64() +
           "\r\nfree: " + ota_pass.toBase64() + "\r\n\r\n";
}

// One session's end as the engine reported it.
struct Ended {
    int result = 1;
    OtaDelivery delivery;
};

Ended ended_at(const QSignalSpy &spy, int i)
{
    return Ended{spy.at(i).at(1).toInt(), spy.at(i).at(3).value<OtaDelivery>()};
}

} // namespace

class TestOtaDelivery : public QObject
{
    Q_OBJECT

    QByteArray m_cert, m_key, m_image;
    int m_header_size = 0; // the response header's bytes before the image

    // Serves m_image on 127.0.0.1 with the write stall limit `stall_ms`.
    quint16 serve(OtaEngine &engine, int stall_ms)
    {
        OtaCredentials c;
        c.certificate = m_cert;
        c.private_key = m_key;
        c.user = ota_user;
        c.password = ota_pass;
        OtaLimits limits;
        limits.write_stall_ms = stall_ms;
        if (engine.set_credentials(c, limits) != OtaEngine::SETTINGS_OK)
            return 0;
        const quint16 port = free_port();
        return engine.start_image(m_image, QStringLiteral("firmware.gxf"),
                                  QStringLiteral("Mon, 14 Dec 2026 18:10:42 GMT"), port,
                                  QHostAddress::LocalHost) == OtaEngine::START_OK
                   ? port
                   : 0;
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(make_self_signed({0x7f000001}, {}, 30, &m_cert, &m_key), 0);
        m_image = pattern(image_size);
        OtaEngine engine;
        const quint16 port = serve(engine, 5000);
        QVERIFY(port);
        const TlsClientResult r = in_background([&] { return tls_fetch(port, request()); });
        m_header_size = r.received.indexOf("\r\n\r\n") + 4;
        QVERIFY(m_header_size > 4);
        QCOMPARE(r.received.mid(m_header_size), m_image);
    }

    // A device that takes the header and part of the image, then resets its connection, or
    // falls silent until the server lets it go: a failure (-1) whatever the server managed
    // to write, reported as not acknowledged, with the image bytes it did acknowledge: at
    // least every record it has taken a byte of, and no more than its small receive buffer
    // held besides. A reset ends the session at once, silence at the stall limit.
    void partial_devices_data()
    {
        QTest::addColumn<int>("taken");
        QTest::addColumn<bool>("reset");
        const struct {
            const char *name;
            int taken;
        } amounts[] = {
            {"4 KiB", 4096}, {"half", image_size / 2}, {"all but the last record", image_size - record_size}};
        for (const auto &a : amounts) {
            QTest::addRow("%s, then a reset", a.name) << a.taken << true;
            QTest::addRow("%s, then silence", a.name) << a.taken << false;
        }
    }
    void partial_devices()
    {
        QFETCH(int, taken);
        QFETCH(bool, reset);
        constexpr int stall_ms = 1500;
        OtaEngine engine;
        QSignalSpy ended(&engine, &OtaEngine::session_ended);
        const quint16 port = serve(engine, stall_ms);
        QVERIFY(port);

        TlsClientOptions o;
        o.receive_buffer = small_receive_buffer;
        o.read_limit = m_header_size + taken;
        // Silent past the stall limit: the device's reset must not be what ends the session.
        o.silent_ms = reset ? 0 : stall_ms + 1500;
        std::atomic<int> received{-1};
        QElapsedTimer since;
        since.start();
        std::thread device([&] { received = tls_fetch(port, request(), o).received.size(); });
        struct Join {
            std::thread &t;
            ~Join() { t.join(); }
        } join_on_exit{device};
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 10000);
        const qint64 after = since.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(received.load(), m_header_size + taken, 10000);
        const Ended e = ended_at(ended, 0);
        QCOMPARE(e.result, int(OTA_RESULT_WRITE_FAILED));
        QCOMPARE(e.delivery.end, OtaDelivery::End::not_acknowledged);
        const qint64 whole_records_taken = (qint64(taken) + record_size - 1) / record_size * record_size;
        QVERIFY2(e.delivery.acknowledged >= whole_records_taken &&
                     e.delivery.acknowledged <= whole_records_taken + record_size &&
                     e.delivery.acknowledged < image_size,
                 qPrintable(QString::number(e.delivery.acknowledged)));
        if (reset)
            QVERIFY2(after < stall_ms, qPrintable(QString::number(after)));
        else
            QVERIFY2(after >= stall_ms - 50 && after < stall_ms + 1500, qPrintable(QString::number(after)));
    }

    // A device that reads on to the end is served, also one that reads 32 KiB a second and
    // so takes several stall limits in all (only a stall without progress ends the wait),
    // and one that resets once it has the image, without reading the close alert.
    void honest_devices_data()
    {
        QTest::addColumn<int>("pause_ms");
        QTest::addColumn<bool>("reset");
        QTest::newRow("at once") << 0 << false;
        QTest::newRow("32 KiB/s") << 125 << false;
        QTest::newRow("the image, then a reset") << 0 << true;
    }
    void honest_devices()
    {
        QFETCH(int, pause_ms);
        QFETCH(bool, reset);
        OtaEngine engine;
        QSignalSpy ended(&engine, &OtaEngine::session_ended);
        const quint16 port = serve(engine, 1500);
        QVERIFY(port);
        TlsClientOptions o;
        o.receive_buffer = small_receive_buffer;
        o.read_chunk = 4096;
        o.read_pause_ms = pause_ms;
        if (reset)
            o.read_limit = m_header_size + image_size;
        const TlsClientResult r = in_background([&] { return tls_fetch(port, request(), o); });
        QCOMPARE(r.received.mid(m_header_size), m_image);
        QTRY_COMPARE(ended.count(), 1);
        const Ended e = ended_at(ended, 0);
        QCOMPARE(e.result, int(OTA_RESULT_OK));
        QCOMPARE(e.delivery.end, OtaDelivery::End::delivered);
        QCOMPARE(e.delivery.acknowledged, qint64(image_size));
    }

    // A device silent in the middle of the wait, with the default 30 s stall limit: the
    // server waits without spinning, and a stop ends the session at once, as stopped.
    void stop_during_the_wait()
    {
        OtaEngine engine;
        QSignalSpy started(&engine, &OtaEngine::session_started);
        QSignalSpy ended(&engine, &OtaEngine::session_ended);
        const quint16 port = serve(engine, OtaLimits().write_stall_ms);
        QVERIFY(port);
        std::thread device([&] {
            TlsClientOptions o;
            o.receive_buffer = small_receive_buffer;
            o.read_limit = m_header_size + 4096;
            o.silent_ms = 4000; // past the stop below
            tls_fetch(port, request(), o);
        });
        struct Join {
            std::thread &t;
            ~Join() { t.join(); }
        } join_on_exit{device};
        QTRY_COMPARE(started.count(), 1);
        // Long enough for the whole image to be written; the session is then waiting.
        QTest::qWait(500);
        QCOMPARE(ended.count(), 0);

        const double cpu_before = process_cpu_seconds();
        QTest::qWait(1000);
        const double cpu = process_cpu_seconds() - cpu_before;
        QVERIFY2(cpu < 0.2, qPrintable(QString("%1 s of CPU in 1 s of waiting").arg(cpu)));
        QCOMPARE(ended.count(), 0);

        QElapsedTimer since;
        since.start();
        engine.end_sessions();
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, 5000);
        QVERIFY2(since.elapsed() < 1000, qPrintable(QString::number(since.elapsed())));
        const Ended e = ended_at(ended, 0);
        QCOMPARE(e.result, int(OTA_RESULT_WRITE_FAILED));
        QCOMPARE(e.delivery.end, OtaDelivery::End::stopped);
        QVERIFY2(e.delivery.acknowledged >= record_size && e.delivery.acknowledged < image_size,
                 qPrintable(QString::number(e.delivery.acknowledged)));
    }
};

QTEST_GUILESS_MAIN(TestOtaDelivery)
#include "tst_ota_delivery.moc"
