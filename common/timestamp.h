// Time stamps for log lines. QtCore only, so any library may use it.
#pragma once

#include <QDateTime>
#include <QString>

// `when` written in a fixed QDateTime pattern with Western digits, whatever the system's
// language. A stamp is a format, not prose: QDateTime::toString would take the digits of
// the system's locale (Arabic-Indic ones on an Arabic system).
QString time_stamp(const QDateTime &when, const QString &pattern);
