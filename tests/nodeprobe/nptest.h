// Helpers shared by nodeprobe's window tests.
#pragma once

#include "messagecapture.h"
#include "widget.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

namespace nptest {

// The result log's messages, time stamps checked and removed.
inline QStringList log_messages(Widget &w)
{
    static const QRegularExpression line("^\\d{4}:\\d\\d:\\d\\d-\\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$");
    QStringList out;
    const QString text = w.findChild<QPlainTextEdit *>("plainTextEdit_result")->toPlainText();
    if (text.isEmpty())
        return out;
    for (const QString &l : text.split('\n')) {
        const auto m = line.match(l);
        out << (m.hasMatch() ? m.captured(1) : QStringLiteral("<malformed> ") + l);
    }
    return out;
}

inline void clear_log(Widget &w) { w.findChild<QPlainTextEdit *>("plainTextEdit_result")->clear(); }

inline QStringList rows(Widget &w)
{
    QStringList out;
    auto *list = w.findChild<QListWidget *>("listWidget_device");
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

inline quint64 row_key(Widget &w, int row)
{
    return w.findChild<QListWidget *>("listWidget_device")->item(row)->data(Qt::UserRole).toULongLong();
}

inline void click(Widget &w, const char *button) { w.findChild<QPushButton *>(button)->click(); }

inline QString text(Widget &w, const char *name)
{
    QObject *o = w.findChild<QObject *>(name);
    return o ? o->property("text").toString() : QStringLiteral("<missing %1>").arg(name);
}

// sn, sw_ver, hw_ver, model, ip, netmask, gateway, dns as the panels show them.
inline QStringList panels(Widget &w)
{
    QStringList out;
    for (const char *n : {"label_sn", "label_sw_ver", "label_hw_ver", "label_model", "lineEdit_ip",
                          "lineEdit_netmask", "lineEdit_gateway", "lineEdit_dns"})
        out << text(w, n);
    return out;
}

// Qt's debug and warning output while it lives (the receive traces).
using ::MessageCapture;

} // namespace nptest
