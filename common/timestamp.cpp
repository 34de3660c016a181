/*
 * Formats through the C locale, which also keeps month names English.
 */
#include "timestamp.h"

#include <QLocale>

QString time_stamp(const QDateTime &when, const QString &pattern)
{
    return QLocale::c().toString(when, pattern);
}
