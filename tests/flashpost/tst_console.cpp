/*
 * Captures what console_log writes, once with a fixed clock to compare every byte of a line, and
 * once with the real clock to show that the stamp is UTC. Stream and clock stay set between calls,
 * so each test puts back what it set before closing its stream.
 */
#include "console.h"

#include <QtTest>

#include <cstdio>

static void fixed_clock(int64_t *seconds, int32_t *microseconds)
{
    *seconds = 1767344703; // 2026-01-02 09:05:03 UTC
    *microseconds = 7999;  // milliseconds are truncated, not rounded
}

class TestConsole : public QObject
{
    Q_OBJECT

private slots:
    void line_bytes_for_a_fixed_time()
    {
        char *data = nullptr;
        size_t size = 0;
        FILE *stream = open_memstream(&data, &size);
        QVERIFY(stream);
        console_set_clock(fixed_clock);
        console_set_stream(stream);
        console_log("SYS", "message text");
        console_set_stream(nullptr);
        console_set_clock(nullptr);
        fclose(stream);
        // The buffer pointer and size are reliable here because fclose came first; the buffer is
        // then the caller's to free.
        const QByteArray line(data, int(size));
        free(data);
        QCOMPARE(line, QByteArray("\033[92mSYS: 2026-01-02 09:05:03.007:message text\033[0m\r\n"));
    }

    void wall_clock_stamp_is_utc()
    {
        char *data = nullptr;
        size_t size = 0;
        FILE *stream = open_memstream(&data, &size);
        console_set_stream(stream);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        console_log("SYS", "x");
        console_set_stream(nullptr);
        fclose(stream);
        const QByteArray line(data, int(size));
        free(data);
        const QByteArray stamp = line.mid(int(strlen("\033[92mSYS: ")), 23);
        QDateTime utc = QDateTime::fromString(QString::fromLatin1(stamp), "yyyy-MM-dd hh:mm:ss.zzz");
        QVERIFY2(utc.isValid(), stamp.constData());
        // Relabels the parsed fields as UTC without converting them; fromString had taken them as
        // local time.
        utc.setTimeSpec(Qt::UTC);
        // Generous bound: the point is UTC against local time, which differ by hours
        // wherever the zone is not UTC.
        QVERIFY(qAbs(before.msecsTo(utc)) < 60000);
    }
};

QTEST_APPLESS_MAIN(TestConsole)
#include "tst_console.moc"
