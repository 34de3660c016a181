// The request check and the HTTP date texts of an OTA session.
#pragma once

#include <QByteArray>
#include <QString>

// True when the `count` bytes at `data` are an acceptable request: a line containing "GET"
// names exactly `file`, and lines containing "malloc" and "free" carry the Base64 forms of
// `user` and `pass` (the password's UTF-8 bytes, lent by the SecretBytes that holds it).
// The header names are matched as substrings because that is what the devices send; the
// values are compared in constant time and never logged.
bool check_request(const char *data, int count, const QString &file, const QString &user,
                   const QByteArray &pass);

// The current time in UTC as an HTTP date, e.g. "Mon, 14 Dec 2026 18:10:42 GMT".
QString current_gmt_date();

// The modification time of the file at `path` in the form of current_gmt_date.
QString file_gmt_date(const QString &path);
