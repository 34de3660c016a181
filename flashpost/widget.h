// flashpost's main window: owns the form, the translator, the two tabs' state and the log.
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

public slots:
    void on_language_change(int index);

private:
    Ui::Widget *ui;
    QTranslator *m_translator;
    QString m_ota_urls;
};
