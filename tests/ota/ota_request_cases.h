// The request table of the OTA sessions: what a device may send and what each request
// earns (0 served, -7 refused). The session tests run it against a session in this
// process; the gxtool serve tests run it through the real program, so both answer to the
// same cases.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

struct OtaRequestCase {
    const char *name;
    QString user; // the configured user name and password
    QString pass;
    QByteArray request; // sent in one record; empty: nothing is sent
    int result;
};

// Every case serves the file "firmware.gxf".
inline QList<OtaRequestCase> ota_request_cases(const QString &file = QStringLiteral("firmware.gxf"))
{
    const QString u = QStringLiteral("device");
    const QString p = QStringLiteral("s3cret-pass-1234");
    auto b64 = [](const QString &s) { return s.toUtf8().toBase64(); };
    const QByteArray bu = b64(u), bp = b64(p);
    const QByteArray get = "GET /" + file.toUtf8() + " HTTP/1.1";
    const QByteArray f = file.toUtf8();
    return {
        {"accepted", u, p, get + "\r\nmalloc: " + bu + "\r\nfree: " + bp + "\r\n\r\n", 0},
        {"spaces inside a value are ignored", u, p,
         get + "\r\nmalloc: " + bu.left(3) + "  " + bu.mid(3) + " \r\nfree:" + bp + "\r\n\r\n", 0},
        {"X-freeze counts as the password header", u, p,
         get + "\r\nX-malloc-user: " + bu + "\r\nX-freeze: " + bp + "\r\n\r\n", 0},
        {"one line with both names, same values", u, u, get + "\r\nmalloc-free: " + bu + "\r\n\r\n", 0},
        {"one line with both names, different values", u, p, get + "\r\nmalloc-free: " + bu + "\r\n\r\n", -7},
        {"32-byte user name", QString(32, 'u'), p,
         get + "\r\nmalloc: " + b64(QString(32, 'u')) + "\r\nfree: " + bp + "\r\n\r\n", 0},
        {"33-byte user name is too long", QString(33, 'u'), p,
         get + "\r\nmalloc: " + b64(QString(33, 'u')) + "\r\nfree: " + bp + "\r\n\r\n", -7},
        {"upper-case path", u, p,
         "GET /" + f.toUpper() + " HTTP/1.1\r\nmalloc: " + bu + "\r\nfree: " + bp + "\r\n\r\n", -7},
        {"directory in path", u, p,
         "GET /dir/" + f + " HTTP/1.1\r\nmalloc: " + bu + "\r\nfree: " + bp + "\r\n\r\n", -7},
        {"query string", u, p,
         "GET /" + f + "?x=1 HTTP/1.1\r\nmalloc: " + bu + "\r\nfree: " + bp + "\r\n\r\n", -7},
        {"credentials before the request line", u, p,
         "malloc: " + bu + "\r\nfree: " + bp + "\r\n" + get + "\r\n\r\n", -7},
        {"bare line feeds", u, p, get + "\nmalloc: " + bu + "\nfree: " + bp + "\n\n", -7},
        {"tab in a value", u, p,
         get + "\r\nmalloc: " + bu.left(3) + "\t" + bu.mid(3) + "\r\nfree: " + bp + "\r\n\r\n", -7},
        {"wrong password", u, p, get + "\r\nmalloc: " + bu + "\r\nfree: " + b64(p + "x") + "\r\n\r\n", -7},
        {"password header missing", u, p, get + "\r\nmalloc: " + bu + "\r\n\r\n", -7},
        {"not Base64", u, p, get + "\r\nmalloc: dev!ce\r\nfree: " + bp + "\r\n\r\n", -7},
        {"empty values never match unset credentials", QString(), QString(),
         get + "\r\nmalloc: \r\nfree: \r\n\r\n", -7},
        {"no request at all", u, p, QByteArray(), -7},
    };
}
