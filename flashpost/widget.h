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

#include "firmware.h"

#include "adapters.h"
#include "qotaclient.h"
#include "qotaserver.h"

#include <QMap>
#include <memory>
#include <openssl/ssl.h>

class QThread;

class QPath;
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
    // Load the tab's container named in its path field: 0, -15 for an empty field, or the
    // loader's code. A load releases the tab's previous image first.
    int load_serial_firmware();
    int load_ota_firmware();
    void free_serial_firmware();
    void free_ota_firmware();
    // The tab's deciphered image (null and 0 when none is loaded), for the tabs and tests.
    const unsigned char *serial_firmware() const { return m_serial_fw; }
    int serial_firmware_len() const { return m_serial_fw_len; }
    const unsigned char *ota_firmware() const { return m_ota_fw; }
    int ota_firmware_len() const { return m_ota_fw_len; }
    QString serial_path() const { return m_serial_path; }
    QString ota_path() const { return m_ota_path; }
    // ---- end firmware

    // ---- Serial Upgrade tab (widget_serial.cpp)
    // ---- end serial

    // ---- OTA Upgrade tab (widget_ota.cpp)
    // Ends every running session early and waits for their threads; the destructor calls
    // it before the image and the TLS context go.
    void end_ota_sessions();
    bool ota_running() const { return m_ota_running; }
    int ota_session_count() const { return m_ota_sessions.size(); }
    // ---- end OTA

signals:
    // ---- Serial Upgrade tab signals
    // ---- end serial signals
    // ---- OTA Upgrade tab signals
    void do_ota_start(void *ssl, QString f_last_modified, QString file, QString user,
                      QString pass, sock_t sock_client, void *firmware, int len);
    // ---- end OTA signals

private slots:
    // ---- Serial Upgrade tab form slots
    // ---- end serial form slots
    // ---- firmware form slots
    void on_lineEdit_editingFinished();
    // ---- end firmware form slots
    // ---- OTA Upgrade tab form slots
    void on_pushButton_ota_start_clicked();
    // ---- end OTA form slots

public slots:
    void on_language_change(int index);
    // ---- Serial Upgrade tab public slots
    // ---- end serial public slots
    // ---- firmware public slots
    void on_gxf_path(QString path);
    void on_ota_gxf_path(QString path);
    // ---- end firmware public slots
    // ---- OTA Upgrade tab public slots
    void on_ota_procent(sock_t socket_descriptor, int procent);
    void on_ota_start_ack(sock_t socket_descriptor, int result);
    void on_ota_stop_ack(sock_t socket_descriptor, int result);
    void on_new_client(sock_t socket_descriptor);
    void on_client_unknown_msg(sock_t socket_descriptor, QString msg);
    // ---- end OTA public slots

private:
    Ui::Widget *ui;
    QTranslator *m_translator;
    // ---- Serial Upgrade tab members
    // ---- end serial members
    // ---- firmware members
    // One loaded container per tab: either all four image members are null/0, or they
    // describe one live heap block from firmware_load, owned by the window.
    rsa_key_t m_serial_rsa;
    aes_key_t m_serial_aes;
    unsigned char *m_serial_buf = nullptr;
    int m_serial_file_size = 0;
    unsigned char *m_serial_fw = nullptr;
    int m_serial_fw_len = 0;
    QString m_serial_path;
    rsa_key_t m_ota_rsa;
    aes_key_t m_ota_aes;
    unsigned char *m_ota_buf = nullptr;
    int m_ota_file_size = 0;
    unsigned char *m_ota_fw = nullptr;
    int m_ota_fw_len = 0;
    QString m_ota_path;

    struct LoadedImage;
    LoadedImage serial_image();
    LoadedImage ota_image();
    int load_firmware(QPath *field, const QString &tag, const LoadedImage &image);
    static void free_firmware(const LoadedImage &image);
    // ---- end firmware members
    // ---- OTA Upgrade tab members
    // One running session. The window does not own the session or its thread (each
    // deletes itself); `control` lets the window end the session early.
    struct OtaSessionEntry
    {
        QOtaClient *client = nullptr;
        QThread *thread = nullptr;
        std::shared_ptr<OtaSessionControl> control;
    };
    void setup_tls();
    void release_tls();
    void start_ota();
    void stop_ota();

    SSL_CTX *m_ssl_ctx = nullptr;
    unsigned char m_cred_key[32] = {};
    QList<AdapterAddress> m_adapters;
    QOtaServer *m_ota_server = nullptr;
    QString m_ota_file_name;
    QString m_ota_urls;
    QByteArray m_ota_last_modified;
    bool m_ota_running = false;
    QMap<sock_t, OtaSessionEntry> m_ota_sessions;
    unsigned char *m_tls_cert = nullptr;
    unsigned char *m_tls_key = nullptr;
    int m_tls_cert_len = 0;
    int m_tls_key_len = 0;
    QString m_ota_user;
    QString m_ota_pass;
    OtaTimeLimits m_ota_limits;
    // ---- end OTA members
};
