// nodeprobe's main window: finds devices by multicast on one host adapter or reaches one
// local device through the device library, lists them, shows what they report and reads
// and writes their IPv4 settings. Everything runs in the GUI thread.
#pragma once

#include "discovery.h"
#include "gx.h"
#include "hostnet.h"
#include "languages.h"
#include "localdevices.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QWidget>

#include <memory>

class QTranslator;

namespace Ui {
class Widget;
}

// One result-log line: "yyyy:MM:dd-hh:mm:ss.zzz <message>".
QString result_line(const QDateTime &when, const QString &message);

// The version label's text; the form's own "V1.0" is a placeholder.
QString nodeprobe_version();

constexpr int MULTICAST_RECEIVE_BUFFER = Discovery::RECEIVE_BUFFER;

class Widget : public QWidget
{
    Q_OBJECT

public:
    explicit Widget(QWidget *parent = nullptr);
    // The same window on the host that `sources` describes.
    explicit Widget(const HostSources &sources, QWidget *parent = nullptr);
    ~Widget() override;

    // What the window found at start-up, for diagnostics and tests.
    const QList<HostAddr> &host_addresses() const { return m_host_addrs; }
    // The adapter whose group membership is current; invalid before the first join.
    const NetIface &multicast_interface() const { return m_discovery->interface(); }
    // The socket's receive buffer as the kernel granted it (it caps the request).
    int receive_buffer_size() const;

private slots:
    void on_language_change(int index);
    void on_comboBox_device_currentIndexChanged(int index);
    void on_pushButton_r_param_clicked();
    void on_pushButton_w_param_clicked();
    void on_pushButton_search_clicked();
    void on_listWidget_device_currentRowChanged(int currentRow);

private:
    void construct(const HostSources &sources);
    void log_result(const QString &message);
    void show_param(const gx_param &param);
    void read_param_fields(gx_param &param);
    void scan_host_addresses(const HostSources &sources);
    int current_kind() const;
    // What the engine finds and answers, logged and shown.
    void on_device_seen(quint64 key, quint32 from, const gx_param &param, bool is_new, bool via_multicast);
    void on_write_done(quint32 from, int status, bool via_multicast);
    void on_relay_done(quint32 from, int operation, bool via_multicast);
    void on_dropped(quint32 from, int code, int length, Discovery::Drop reason);
    // Logs why answers cannot arrive, while that holds.
    void log_listen_problem();
    // The selected row's device key (0 when no row is selected).
    quint64 current_row_key() const;
    // Read IP and Write IP act only on a selected row; false (the reason logged) otherwise.
    bool device_selected();
    // The current item's local device (kind and name), false for a network item.
    bool current_local(int *kind, QByteArray *name) const;
    // Logs one local exchange as it went: the open, the exchange's own words, the close.
    // True when the exchange succeeded.
    bool log_local(const LocalDevices::Outcome &outcome, const QString &success, const QString &failure);
    void add_device_row(const QString &text, quint64 key);
    // "interface:<name> multicast " for answers that came through the group, else empty.
    QString interface_prefix(bool via_multicast) const;

    Ui::Widget *ui;
    std::unique_ptr<WindowLanguage> m_language;
    QTranslator *m_translator = nullptr; // the language's, deleted with the window
    QList<HostAddr> m_host_addrs;
    std::unique_ptr<LocalDevices> m_local;
    qint8 m_dev_count = 0;
    // The multicast endpoint and the devices it found; local reads are filed there too, so
    // the list's keys have one home.
    Discovery *m_discovery = nullptr;
    QList<NetIface> m_ifaces;
};
