// flashpost's main window: owns the form, the translator, the two tabs' state and the log.
//
// The implementation is split by tab: widget.cpp (construction, language, log),
// widget_firmware.cpp (firmware path fields and loaders), widget_serial.cpp (Serial
// Upgrade tab), widget_ota.cpp (OTA Upgrade tab); the declarations below are grouped the
// same way.
#pragma once

#include "firmware.h"

#include "adapters.h"
#include "languages.h"
#include "ota_engine.h"
#include "qotaclient.h"
#include "serialupgrade.h"

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <memory>

class QPath;
class QTranslator;
class QTimer;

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

    // firmware path fields and loaders (widget_firmware.cpp)
    // Load the tab's container named in its path field: 0, -15 for an empty field, or the
    // loader's code. A load releases the tab's previous image first.
    int load_serial_firmware();
    int load_ota_firmware();
    void free_ota_firmware();

private slots:
    // Serial Upgrade tab form slots
    void on_comboBox_port_currentIndexChanged(int index);
    void on_pushButton_stop_clicked();
    void on_pushButton_IAP_REQ_clicked();
    void on_pushButton_IAP_ERASE_clicked();
    void on_pushButton_IAP_W_BLK_clicked();
    void on_pushButton_IAP_BLK_CNT_clicked();
    void on_pushButton_IAP_R_BLK_clicked();
    void on_pushButton_IAP_END_clicked();
    void on_pushButton_open_uart_clicked();
    void on_pushButton_close_uart_clicked();
    void on_pushButton_upgrade_clicked();
    // firmware form slots
    void on_lineEdit_editingFinished();
    // OTA Upgrade tab form slots
    void on_pushButton_ota_start_clicked();

public slots:
    void on_language_change(int index);
    // Serial Upgrade tab public slots: the engine's reports
    void on_procent(int procent);
    void on_serial_opened(int result);
    void on_serial_step(SerialUpgrade::Step step);
    void on_serial_closed(bool was_automatic);
    void on_iap_blk_cnt_ack(int result);
    void on_iap_unknown_msg(QByteArray msg);
    void on_erase_procent_timeout();
    // firmware public slots
    void on_gxf_path(QString path);
    void on_ota_gxf_path(QString path);
    // OTA Upgrade tab public slots: the engine's reports
    void on_ota_message(const QString &text);
    void on_ota_session_started(sock_t socket_descriptor, int result);
    void on_ota_procent(sock_t socket_descriptor, int procent);
    void on_ota_sessions_changed(int count);

private:
    // Tests reach the tabs' engines and the hardware seams through it (tests/common).
    friend class WidgetTestAccess;

    Ui::Widget *ui;
    std::unique_ptr<WindowLanguage> m_language;
    QTranslator *m_translator; // the language's, deleted with the window
    // Serial Upgrade tab members
    // One entry of the tab's port list: the name sent to the worker and the description
    // shown beside the box.
    struct SerialPortEntry {
        QString name;
        QString description;
    };
    QList<SerialPortEntry> m_ports; // entry i belongs to item i of comboBox_port
    // The session, its worker and the image; deleted before the window's keys.
    SerialUpgrade *m_serial = nullptr;
    int m_manual_mode = 0;
    QTimer *m_erase_timer = nullptr; // no parent; exists only while an erase is shown
    int m_erase_procent = 0;

    void setup_serial_tab();
    // Replaces the port list and refills comboBox_port, selecting the first entry.
    void set_serial_ports(const QList<SerialPortEntry> &ports);
    void teardown_serial_tab();
    void apply_manual_mode();
    QString selected_port_name() const;
    QString port_with_image();
    bool image_free_to_reload();
    void serial_log(const QString &message);
    void set_command_buttons_enabled(bool enabled);
    void start_erase_progress();
    void stop_erase_progress();
    void show_sequence_over();
    // firmware members: the paths last confirmed in the fields. The images themselves are
    // the engines'.
    QString m_serial_path;
    QString m_ota_path;
    // OTA Upgrade tab members (widget_ota.cpp): a view of the engine, which serves.
    void setup_ota_tab();
    // Ends every running session early and waits for their threads; the destructor calls
    // it before the image and the TLS context go.
    void end_ota_sessions();
    void start_ota();
    void stop_ota();

    // Serving, its sessions, the image and the TLS context; deleted before the window's
    // other members, after its sessions have ended.
    OtaEngine *m_ota = nullptr;
    QList<AdapterAddress> m_adapters;
    QString m_ota_urls;
};
