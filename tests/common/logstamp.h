// The stamp in front of every line of flashpost's log and of `gxtool serve`: the local time
// as yyyy-MM-dd hh:mm:ss.zzz. Tests check its shape, not its value, which is the clock's.
#pragma once

#include <QRegularExpression>
#include <QString>

// A whole stamped line: the stamp, then what `after` (a pattern) matches, to the end.
inline QRegularExpression stamped_log_line(const QString &after)
{
    return QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}") + after +
                              QStringLiteral("$"));
}
