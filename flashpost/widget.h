// flashpost's main window: owns the form, the translator, the two tabs' state and the log.
//
// The implementation is split by tab: widget.cpp (construction, language, log),
// widget_firmware.cpp (firmware path fields and loaders), widget_serial.cpp (Serial
// Upgrade tab), widget_ota.cpp (OTA Upgrade tab). Each tab's members and slots are
// declared in its own section below.
#pragma once

#include <QDateTime>
#include <QString>
#include <QWidget>

class QTranslator;

namespace Ui {
class Widget;
}

// One log-panel line: "yyyy-MM-dd hh:mm:ss.zzz:<tag>: <message>".
QString log_line(const QDateTime &when, const QString &tag, const QString &message);

// The version shown in label_ver; the form's own "V1.0" is a placeholder.
extern const char *const flashpost_version;

class Widget : public QWidget
{
    Q_OBJECT

public:
    explicit Widget(QWidget *parent = nullptr);
    ~Widget() override;

    void log_message(const QString &tag, const QString &message);

    // ---- firmware path fields and loaders (widget_firmware.cpp)
    // ---- end firmware

    // ---- Serial Upgrade tab (widget_serial.cpp)
    // ---- end serial

    // ---- OTA Upgrade tab (widget_ota.cpp)
    // ---- end OTA

signals:
    // ---- Serial Upgrade tab signals
    // ---- end serial signals
    // ---- OTA Upgrade tab signals
    // ---- end OTA signals

private slots:
    // ---- Serial Upgrade tab form slots
    // ---- end serial form slots
    // ---- firmware form slots
    // ---- end firmware form slots
    // ---- OTA Upgrade tab form slots
    // ---- end OTA form slots

public slots:
    void on_language_change(int index);
    // ---- Serial Upgrade tab public slots
    // ---- end serial public slots
    // ---- firmware public slots
    // ---- end firmware public slots
    // ---- OTA Upgrade tab public slots
    // ---- end OTA public slots

private:
    Ui::Widget *ui;
    QTranslator *m_translator;
    // ---- Serial Upgrade tab members
    // ---- end serial members
    // ---- firmware members
    // ---- end firmware members
    // ---- OTA Upgrade tab members
    QString m_ota_urls;
    // ---- end OTA members
};
