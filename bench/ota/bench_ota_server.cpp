// The OTA session engine as a bare server for the benchmark: QOtaServer and one QOtaClient
// thread per connection, wired as the window wires them, serving one file from memory.
//   bench_ota_server --port N --cert C.pem --key K.pem --user U --pass P --file F
// Prints "ready" once listening; runs until killed.
#include "ota_tls.h"
#include "ota_types.h"
#include "qotaclient.h"
#include "qotaserver.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QThread>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    register_sock_t_metatype();
    QString port_text, cert_path, key_path, user, pass, file_path;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString &k = args[i];
        const QString &v = args[i + 1];
        if (k == QLatin1String("--port")) port_text = v;
        else if (k == QLatin1String("--cert")) cert_path = v;
        else if (k == QLatin1String("--key")) key_path = v;
        else if (k == QLatin1String("--user")) user = v;
        else if (k == QLatin1String("--pass")) pass = v;
        else if (k == QLatin1String("--file")) file_path = v;
    }
    QFile cf(cert_path), kf(key_path), ff(file_path);
    if (port_text.isEmpty() || !cf.open(QIODevice::ReadOnly) || !kf.open(QIODevice::ReadOnly) ||
        !ff.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "usage: bench_ota_server --port N --cert C.pem --key K.pem --user U --pass P --file F\n");
        return 2;
    }
    const QByteArray cert = cf.readAll(), key = kf.readAll();
    const QByteArray image = ff.readAll();
    const QString name = QFileInfo(file_path).fileName();

    init_openssl();
    SSL_CTX *ctx = create_context();
    configure_context(ctx, reinterpret_cast<const unsigned char *>(cert.constData()), cert.size(),
                      reinterpret_cast<const unsigned char *>(key.constData()), key.size());

    QOtaServer server;
    QObject::connect(&server, &QOtaServer::do_new_client, &app, [&](sock_t fd) {
        auto *client = new QOtaClient(fd);
        auto *thread = new QThread;
        QObject::connect(client, &QOtaClient::finished, thread, &QThread::quit, Qt::DirectConnection);
        QObject::connect(client, &QOtaClient::finished, client, &QObject::deleteLater);
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        client->moveToThread(thread);
        QMetaObject::invokeMethod(client, "on_ota_start", Qt::QueuedConnection, Q_ARG(void *, SSL_new(ctx)),
                                  Q_ARG(QString, QStringLiteral("Mon, 14 Dec 2026 18:10:42 GMT")),
                                  Q_ARG(QString, name), Q_ARG(QString, user), Q_ARG(QString, pass),
                                  Q_ARG(sock_t, fd), Q_ARG(void *, const_cast<char *>(image.constData())),
                                  Q_ARG(int, image.size()));
        thread->start();
    });
    if (!server.listen(QHostAddress::LocalHost, quint16(port_text.toUInt()))) {
        fprintf(stderr, "bench_ota_server: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    return app.exec();
}
