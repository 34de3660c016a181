// nodeprobe's main window: finds devices by multicast on one host adapter or reaches one
// local device through the device library, lists them, shows what they report and reads
// and writes their IPv4 settings. Everything runs in the GUI thread.
#pragma once

#include "gx.h"
#include "hostaddr.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QWidget>

#include <functional>

class QTranslator;
class QUdpSocket;

namespace Ui {
class Widget;
}

// One result-log line: "yyyy:MM:dd-hh:mm:ss.zzz <message>".
QString result_line(const QDateTime &when, const QString &message);

// The version label's text; the form's own "V1.0" is a placeholder.
QString nodeprobe_version();

// Bytes the multicast socket asks the kernel to queue: a search on a large network is
// answered by every device at once, about a kilobyte of buffer per answer.
constexpr int MULTICAST_RECEIVE_BUFFER = 4 * 1024 * 1024;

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
    const NetIface &multicast_interface() const { return m_mc_iface; }
    // The socket's receive buffer as the kernel granted it (it caps the request).
    int receive_buffer_size() const;

private slots:
    void on_language_change(int index);
    void on_udp_multicast_ready_read();
    void on_comboBox_device_currentIndexChanged(int index);
    void on_pushButton_r_param_clicked();
    void on_pushButton_w_param_clicked();
    void on_pushButton_search_clicked();
    void on_listWidget_device_currentRowChanged(int currentRow);

private:
    void construct(const HostSources &sources);
    void log_result(const QString &message);
    int open_device();
    void close_device(int handle);
    void show_param(const gx_param &param);
    void read_param_fields(gx_param &param);
    void scan_host_addresses(const HostSources &sources);
    int current_kind() const;
    void join_interface(const NetIface &iface);
    void send_request(const QByteArray &request);
    // The selected row's device key (0 when no row is selected).
    quint64 current_row_key() const;
    // Read IP and Write IP act only on a selected row; false (the reason logged) otherwise.
    bool device_selected();
    // One exchange with the current local device: opened, handed to `exchange`, closed.
    // A device that does not open logs "open fail"; a network item does nothing.
    void with_local_device(const std::function<void(int handle)> &exchange);
    void add_device_row(const QString &text, quint64 key);
    QString interface_prefix() const;

    Ui::Widget *ui;
    QTranslator *m_translator = nullptr;
    QList<HostAddr> m_host_addrs;
    gx_param m_param{};
    QMap<quint64, gx_param> m_params;
    gx_dev m_devs[32];
    qint8 m_dev_count = 0;
    QUdpSocket *m_udp = nullptr;
    QList<NetIface> m_ifaces;
    NetIface m_mc_iface;
    // Why answers cannot reach the window (port not bound, group not joined); empty when
    // they can.
    QString m_listen_problem;
};
