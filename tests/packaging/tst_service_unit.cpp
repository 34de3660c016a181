// The OTA service unit as shipped (contrib/systemd/flashpost-ota.service): its own command
// line, run under its own limits on descriptors (LimitNOFILE) and tasks (TasksMax), with
// the default caps of the settings gxtool creds makes filled by idle devices. The caps
// must be what turns the next device away, not the system's limits: the unit has to leave
// room for every session the caps admit (a thread and a descriptor each) and for the
// program's own. Raising the caps without the unit fails here.
//
// TasksMax counts the service's tasks; here RLIMIT_NPROC counts them, for a user id that
// nothing else runs as (the limit counts every task of the user). The program runs in a
// network namespace of its own, where the unit's port is free. Root only: skipped with
// the reason elsewhere, failing instead under CI=true.
#include "netlab.h"
#include "skip_or_fail.h"

#include "../ota/serve_run.h"
#include "../ota/tls_client.h"

#include "ota_settings.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

// The unit's settings, by key (the last of a repeated key wins, as in systemd); comments
// and section lines left out.
QMap<QString, QString> unit_settings(const QByteArray &text)
{
    QMap<QString, QString> settings;
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const int eq = line.indexOf(QLatin1Char('='));
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char('[')) ||
            eq < 0)
            continue;
        settings.insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return settings;
}

// A limit as the unit gives it ("N", or "soft:hard" where the soft one is what a process
// meets); -1 when it is not a number.
int unit_number(const QString &value)
{
    bool ok = false;
    const int n = value.section(QLatin1Char(':'), 0, 0).toInt(&ok);
    return ok && n > 0 ? n : -1;
}

} // namespace

class TestServiceUnit : public QObject
{
    Q_OBJECT

private slots:
    void default_caps_fit_the_unit()
    {
        QFile unit(QStringLiteral(UNIT_FILE));
        QVERIFY2(unit.open(QIODevice::ReadOnly), UNIT_FILE);
        const QMap<QString, QString> settings = unit_settings(unit.readAll());
        const int nofile = unit_number(settings.value(QStringLiteral("LimitNOFILE")));
        const int tasks = unit_number(settings.value(QStringLiteral("TasksMax")));
        QVERIFY2(nofile > 0, "the unit gives no LimitNOFILE number");
        QVERIFY2(tasks > 0, "the unit gives no TasksMax number");
        QStringList command =
            settings.value(QStringLiteral("ExecStart")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QVERIFY2(command.size() > 3 && command[0].endsWith(QLatin1String("/gxtool")) &&
                     command[1] == QLatin1String("serve") &&
                     command.contains(QStringLiteral("%d/flashpost-ota.ini")),
                 qPrintable(command.join(QLatin1Char(' '))));

        const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        const std::string no_lab = mcsim::NetLab::unavailable_reason();
        if (!no_lab.empty() || prlimit.isEmpty() || setpriv.isEmpty())
            SKIP_OR_FAIL("needs root, a network namespace, prlimit and setpriv");
        // The service's own user: an id no account has and no other test runs as.
        const uid_t uid = 64918;
        QVERIFY2(!getpwuid(uid), "the test's own user id belongs to an account here");

        // The settings gxtool creds makes without cap options, so with the default caps;
        // idle devices wait out a long handshake limit, so that only the caps close them.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QCOMPARE(chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
        const QString credentials = dir.filePath(QStringLiteral("credentials"));
        QVERIFY(QDir().mkpath(credentials));
        const QString settings_file = credentials + QStringLiteral("/flashpost-ota.ini");
        QProcess creds;
        creds.start(QStringLiteral(GXTOOL_PROGRAM),
                    {QStringLiteral("creds"), QStringLiteral("--out"), settings_file,
                     QStringLiteral("--self-signed"), QStringLiteral("--user"), QStringLiteral("device"),
                     QStringLiteral("--password-stdin"), QStringLiteral("--handshake-ms"),
                     QStringLiteral("600000")});
        QVERIFY(creds.waitForStarted(10000));
        creds.write("s3cret-pass-1234\n");
        creds.closeWriteChannel();
        QVERIFY(creds.waitForFinished(60000));
        QVERIFY2(creds.exitCode() == 0, creds.readAllStandardError().constData());
        OtaSettings made;
        QCOMPARE(ota_settings_read(settings_file, &made, nullptr), int(OTA_SETTINGS_OK));
        const int cap = made.limits.max_sessions;
        const int per_address = made.limits.max_sessions_per_address;
        // LoadCredential hands the service a copy readable by it alone.
        for (const QString &path : {credentials, settings_file})
            QCOMPARE(chown(QFile::encodeName(path).constData(), uid, uid), 0);
        QCOMPARE(chmod(QFile::encodeName(credentials).constData(), 0700), 0);
        const QString container = dir.filePath(QStringLiteral("firmware.gxf"));
        QVERIFY(QFile::copy(QStringLiteral(SAMPLE_CONTAINER), container));
        QCOMPARE(chmod(QFile::encodeName(container).constData(), 0644), 0);

        // The unit's command line with this build's program, these files, and the limits.
        command.replaceInStrings(QStringLiteral("%d"), credentials);
        command.last() = container;
        const QStringList args = command.mid(2);
        const int port = args.value(args.indexOf(QStringLiteral("--port")) + 1).toInt();
        QVERIFY2(port > 0, "the unit's command line gives no --port");

        // The flood's own descriptors: one for each place and one more.
        rlimit own = {};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &own), 0);
        if (own.rlim_cur < rlim_t(cap + 64)) {
            own.rlim_cur = qMin(own.rlim_max, rlim_t(cap + 64));
            QCOMPARE(setrlimit(RLIMIT_NOFILE, &own), 0);
        }
        QVERIFY2(own.rlim_cur >= rlim_t(cap + 64), "this process cannot open a descriptor for each place");

        mcsim::NetLab lab("unit");
        QVERIFY2(lab.add_network("ota0", {"10.73.0.1/24"}, {"10.73.0.10/24"}) == 0, lab.error().c_str());
        // This thread's programs and sockets are the lab's from here on.
        QVERIFY2(lab.enter_host(), lab.error().c_str());
        Serve serve;
        QVERIFY2(serve.start(args, {prlimit, QStringLiteral("--nofile=%1:%1").arg(nofile),
                                    QStringLiteral("--nproc=%1:%1").arg(tasks), setpriv,
                                    QStringLiteral("--reuid=%1").arg(uid),
                                    QStringLiteral("--regid=%1").arg(uid), QStringLiteral("--clear-groups")}),
                 qPrintable(serve.err()));

        // Every place taken, each address within its own cap, and one device more.
        std::vector<std::unique_ptr<Flood>> devices;
        for (int from = 0; from * per_address < cap + 1; ++from) {
            const int n = qMin(per_address, cap + 1 - from * per_address);
            devices.push_back(
                std::make_unique<Flood>(quint16(port), n, QStringLiteral("127.0.0.%1").arg(from + 1)));
            QCOMPARE(devices.back()->size(), n);
        }
        // Until every place is taken, or a limit of the system's turns a device away first.
        const auto system_limit_met = [&] {
            return serve.count(QStringLiteral(" Started Fail! -12")) > 0 ||
                   !serve.events().filter(QStringLiteral("Not accepting connections")).isEmpty();
        };
        (void)QTest::qWaitFor(
            [&] { return serve.count(QStringLiteral(" Started Success!")) == cap || system_limit_met(); },
            60000);
        QVERIFY2(!system_limit_met(), qPrintable(QStringLiteral("a limit of the system's came first:\n") +
                                                 serve.events().join(QLatin1Char('\n')).right(1500)));
        // Without a word, the program would be out of descriptors.
        QVERIFY2(serve.count(QStringLiteral(" Started Success!")) == cap,
                 qPrintable(QStringLiteral("%1 of %2 places taken, with %3 descriptors open")
                                .arg(serve.count(QStringLiteral(" Started Success!")))
                                .arg(cap)
                                .arg(QDir(QStringLiteral("/proc/%1/fd").arg(serve.pid())).count() - 2)));
        QTRY_COMPARE_WITH_TIMEOUT(serve.refused(), 1, 10000);
        QVERIFY2(serve.err().isEmpty(), qPrintable(serve.err()));

        devices.clear();
        QTRY_COMPARE_WITH_TIMEOUT(serve.count(QStringLiteral(" Finished fail! -12")), cap, 60000);
        serve.terminate();
        QVERIFY(serve.finished(20000));
        QCOMPARE(serve.exit_code(), 0);
        lab.leave();
    }
};

QTEST_GUILESS_MAIN(TestServiceUnit)
#include "tst_service_unit.moc"
