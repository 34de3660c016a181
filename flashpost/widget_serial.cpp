// The Serial Upgrade tab: the port list, the buttons, the worker's answers and the
// automatic sequence behind Upgrade (open, enter, erase, write, end, close), which moves
// on one step per answer. The window never touches the port; it only signals the worker.
#include "widget.h"

#include "qiaptool.h"
#include "ui_widget.h"

#include <QSerialPortInfo>
#include <QThread>
#include <QTimer>

namespace {

constexpr int ERASE_TICK_MS = 200; // the device gives no erase progress: the bar just ticks

QString serial_tag()
{
    return QStringLiteral("Serial");
}

} // namespace

void Widget::setup_serial_tab()
{
    QList<SerialPortEntry> ports;
    const QList<QSerialPortInfo> found = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : found)
        ports.append({info.portName(), info.description()});
    set_serial_ports(ports);

    ui->pushButton_upgrade->setEnabled(true);
    ui->pushButton_open_uart->setEnabled(true);
    ui->pushButton_stop->setEnabled(false);
    ui->pushButton_close_uart->setEnabled(false);
    set_command_buttons_enabled(false);

    // Commands and answers cross threads, so every connection here is queued.
    m_iap = new QIapTool;
    m_iap_thread = new QThread(this);
    m_iap->moveToThread(m_iap_thread);
    connect(this, &Widget::do_iap_enter, m_iap, &QIapTool::on_iap_enter);
    connect(this, &Widget::do_iap_exit, m_iap, &QIapTool::on_iap_exit);
    connect(this, &Widget::do_iap_req, m_iap, &QIapTool::on_iap_req);
    connect(this, &Widget::do_iap_erase, m_iap, &QIapTool::on_iap_erase);
    connect(this, &Widget::do_iap_w_blk, m_iap, &QIapTool::on_iap_w_blk);
    connect(this, &Widget::do_iap_blk_cnt, m_iap, &QIapTool::on_iap_blk_cnt);
    connect(this, &Widget::do_iap_r_blk, m_iap, &QIapTool::on_iap_r_blk);
    connect(this, &Widget::do_iap_end, m_iap, &QIapTool::on_iap_end);
    connect(m_iap, &QIapTool::do_procent, this, &Widget::on_procent);
    connect(m_iap, &QIapTool::do_iap_enter_ack, this, &Widget::on_iap_enter_ack);
    connect(m_iap, &QIapTool::do_iap_exit_ack, this, &Widget::on_iap_exit_ack);
    connect(m_iap, &QIapTool::do_iap_app_run_ack, this, &Widget::on_iap_app_run_ack);
    connect(m_iap, &QIapTool::do_iap_ack, this, &Widget::on_iap_ack);
    connect(m_iap, &QIapTool::do_iap_erase_ack, this, &Widget::on_iap_erase_ack);
    connect(m_iap, &QIapTool::do_iap_w_blk_ack, this, &Widget::on_iap_w_blk_ack);
    connect(m_iap, &QIapTool::do_iap_blk_cnt_ack, this, &Widget::on_iap_blk_cnt_ack);
    connect(m_iap, &QIapTool::do_iap_r_blk_ack, this, &Widget::on_iap_r_blk_ack);
    connect(m_iap, &QIapTool::do_iap_end_ack, this, &Widget::on_iap_end_ack);
    connect(m_iap, &QIapTool::do_iap_unknown_msg, this, &Widget::on_iap_unknown_msg);
    connect(m_iap_thread, &QThread::finished, m_iap_thread, &QObject::deleteLater);
    m_iap_thread->start(QThread::InheritPriority);

    ui->pushButton_close_uart->setEnabled(false);
}

// The worker may be in the middle of a write: its thread is stopped and waited for before
// the worker goes, and the image it reads is freed only after that, by the caller.
void Widget::teardown_serial_tab()
{
    stop_erase_progress();
    if (m_iap_thread->isRunning()) {
        m_iap_thread->quit();
        m_iap_thread->wait();
    }
    delete m_iap;
    m_iap = nullptr;
    delete m_iap_thread;
    m_iap_thread = nullptr;
}

void Widget::set_serial_ports(const QList<SerialPortEntry> &ports)
{
    m_ports = ports;
    ui->comboBox_port->clear();
    // The first item added becomes the current one, which shows its description.
    for (const SerialPortEntry &port : ports)
        ui->comboBox_port->addItem(port.name);
}

void Widget::set_manual_mode(int manual_mode)
{
    m_manual_mode = manual_mode;
    apply_manual_mode();
}

void Widget::apply_manual_mode()
{
    const bool manual = m_manual_mode == 1;
    for (QWidget *widget : {static_cast<QWidget *>(ui->pushButton_open_uart),
                            static_cast<QWidget *>(ui->pushButton_close_uart),
                            static_cast<QWidget *>(ui->pushButton_IAP_REQ),
                            static_cast<QWidget *>(ui->pushButton_IAP_ERASE),
                            static_cast<QWidget *>(ui->pushButton_IAP_W_BLK),
                            static_cast<QWidget *>(ui->pushButton_IAP_BLK_CNT),
                            static_cast<QWidget *>(ui->pushButton_IAP_R_BLK),
                            static_cast<QWidget *>(ui->pushButton_IAP_END),
                            static_cast<QWidget *>(ui->label_notice)})
        widget->setVisible(manual);
    ui->pushButton_upgrade->setVisible(!manual);
    ui->pushButton_stop->setVisible(true);
}

QString Widget::selected_port_name() const
{
    const int index = ui->comboBox_port->currentIndex();
    if (index < 0 || index >= m_ports.size())
        return QString();
    return m_ports.at(index).name;
}

// What Open and Upgrade need before the port is opened: the selected port's name and a
// freshly loaded image. Empty when either is missing (the reason has been logged).
QString Widget::port_with_image()
{
    const QString port = selected_port_name();
    if (port.isEmpty()) {
        // The list is taken once, at start-up.
        serial_log(tr("no serial port found, connect one and restart the tool!"));
        return QString();
    }
    if (!image_free_to_reload() || load_serial_firmware() != 0)
        return QString();
    return port;
}

void Widget::serial_log(const QString &message)
{
    log_message(serial_tag(), message);
}

void Widget::set_command_buttons_enabled(bool enabled)
{
    ui->pushButton_IAP_REQ->setEnabled(enabled);
    ui->pushButton_IAP_ERASE->setEnabled(enabled);
    ui->pushButton_IAP_W_BLK->setEnabled(enabled);
    ui->pushButton_IAP_BLK_CNT->setEnabled(enabled);
    ui->pushButton_IAP_R_BLK->setEnabled(enabled);
    ui->pushButton_IAP_END->setEnabled(enabled);
}

// Every load frees the image held so far. That image may still be read by the worker
// (it was handed over for a write), or a close answer is still to come that will free
// whatever is loaded by then; in both cases a load now would leave something pointing
// at freed memory or throw away the new image, so it waits until the port is closed.
bool Widget::image_free_to_reload()
{
    if (!m_image_lent && m_closes_pending == 0)
        return true;
    serial_log(tr("port still closing, please try again!"));
    return false;
}

// Stop (or a failed step) abandons the sequence: answers that were already on their way
// are still shown, but none of them starts a further command.
bool Widget::sequence_advancing() const
{
    return m_auto_upgrade == 1 && m_closes_pending == 0;
}

void Widget::start_erase_progress()
{
    delete m_erase_timer;
    m_erase_procent = 0;
    m_erase_timer = new QTimer;
    connect(m_erase_timer, &QTimer::timeout, this, &Widget::on_erase_procent_timeout);
    m_erase_timer->start(ERASE_TICK_MS);
    ui->progressBar->setValue(0);
}

void Widget::stop_erase_progress()
{
    delete m_erase_timer;
    m_erase_timer = nullptr;
    m_erase_procent = 0;
    ui->progressBar->setValue(0);
}

void Widget::on_erase_procent_timeout()
{
    ++m_erase_procent;
    // A long erase keeps the bar full rather than wrapping or resetting it.
    ui->progressBar->setValue(qMin(m_erase_procent, ui->progressBar->maximum()));
}

void Widget::request_write(int firmware_size)
{
    m_image_lent = true;
    emit do_iap_w_blk(m_serial_fw, firmware_size);
}

void Widget::request_close()
{
    ++m_closes_pending;
    emit do_iap_exit();
}

void Widget::sequence_failed()
{
    ui->pushButton_upgrade->setEnabled(true);
    ui->pushButton_stop->setEnabled(false);
    request_close();
}

// ---- form slots -------------------------------------------------------------------------

void Widget::on_comboBox_port_currentIndexChanged(int index)
{
    // -1 while the box is being refilled.
    ui->label_portinfo->setText(index >= 0 && index < m_ports.size() ? m_ports.at(index).description
                                                                      : QString());
}

void Widget::on_pushButton_upgrade_clicked()
{
    const QString port = port_with_image();
    if (port.isEmpty())
        return;
    m_auto_upgrade = 1;
    emit do_iap_enter(port);
}

void Widget::on_pushButton_stop_clicked()
{
    stop_erase_progress();
    request_close();
    ui->pushButton_upgrade->setEnabled(true);
    ui->pushButton_stop->setEnabled(false);
}

void Widget::on_pushButton_open_uart_clicked()
{
    const QString port = port_with_image();
    if (!port.isEmpty())
        emit do_iap_enter(port);
}

void Widget::on_pushButton_close_uart_clicked()
{
    stop_erase_progress();
    request_close();
}

void Widget::on_pushButton_IAP_REQ_clicked()
{
    ui->pushButton_IAP_REQ->setEnabled(false);
    emit do_iap_req();
}

void Widget::on_pushButton_IAP_ERASE_clicked()
{
    ui->pushButton_IAP_ERASE->setEnabled(false);
    start_erase_progress();
    serial_log(tr("Erase ..."));
    emit do_iap_erase();
}

void Widget::on_pushButton_IAP_W_BLK_clicked()
{
    if (!image_free_to_reload() || load_serial_firmware() != 0)
        return;
    if (m_erased_size == 0) {
        serial_log(tr("please erase first!"));
        return;
    }
    serial_log(tr("Programming ..."));
    ui->progressBar->setValue(0);
    ui->pushButton_IAP_W_BLK->setEnabled(false);
    // A failed manual erase leaves a negative size; the worker then has nothing to send
    // and answers -13.
    request_write(qMin(m_erased_size, m_serial_fw_len));
}

void Widget::on_pushButton_IAP_BLK_CNT_clicked()
{
    ui->pushButton_IAP_BLK_CNT->setEnabled(false);
    emit do_iap_blk_cnt();
}

void Widget::on_pushButton_IAP_R_BLK_clicked()
{
    const QString path = ui->lineEdit->text();
    if (path.isEmpty()) {
        serial_log(tr("please input firmware path!"));
        return;
    }
    ui->progressBar->setValue(0);
    ui->pushButton_IAP_R_BLK->setEnabled(false);
    emit do_iap_r_blk(path);
}

void Widget::on_pushButton_IAP_END_clicked()
{
    ui->pushButton_IAP_END->setEnabled(false);
    emit do_iap_end();
}

// ---- the worker's answers ---------------------------------------------------------------

void Widget::on_procent(int procent)
{
    ui->progressBar->setValue(procent);
}

void Widget::on_iap_enter_ack(int result)
{
    ui->progressBar->setValue(0);
    if (result != 0) {
        // m_auto_upgrade stays as it is; nothing is retried.
        serial_log(tr("open uart fail!"));
        return;
    }
    serial_log(tr("open uart success!"));
    ui->pushButton_close_uart->setEnabled(true);
    set_command_buttons_enabled(true);
    ui->pushButton_open_uart->setEnabled(false);
    if (sequence_advancing()) {
        ui->pushButton_upgrade->setEnabled(false);
        ui->pushButton_stop->setEnabled(true);
        emit do_iap_req();
    }
}

void Widget::on_iap_ack(int result)
{
    serial_log(result == 0 ? tr("Enter upgrade success!") : tr("Enter upgrade fail!"));
    if (!sequence_advancing())
        return;
    if (result != 0) {
        sequence_failed();
        return;
    }
    start_erase_progress();
    serial_log(tr("Erase ..."));
    emit do_iap_erase();
}

void Widget::on_iap_erase_ack(int result)
{
    stop_erase_progress();
    if (result == 0)
        serial_log(tr("Erase fail!"));
    else if (m_auto_upgrade == 1)
        serial_log(tr("Erase success!"));
    else
        serial_log(tr("Erase blk=%1").arg(result));

    // Blocks of 1024 bytes, kept as the 32-bit product the device's count gives: a
    // rejected count (-6) gives -6144, which a manual write then passes on unchanged.
    const int erased = int(quint32(result) << 10);
    if (m_auto_upgrade != 1) {
        m_erased_size = erased;
        return;
    }
    if (result == 0) {
        if (sequence_advancing())
            sequence_failed();
        return;
    }
    ui->progressBar->setValue(0);
    // A count the device could not give (rejected, or too large for the product) means
    // the whole image is written.
    m_erased_size = erased > 0 ? erased : m_serial_fw_len;
    if (!sequence_advancing())
        return;
    serial_log(tr("Programming ..."));
    request_write(qMin(m_erased_size, m_serial_fw_len));
}

void Widget::on_iap_w_blk_ack(int result)
{
    m_image_lent = false;
    serial_log(result == 0 ? tr("Write firmware success!") : tr("Write firmware fail!"));
    if (!sequence_advancing())
        return;
    if (result != 0) {
        sequence_failed();
        return;
    }
    emit do_iap_end();
}

void Widget::on_iap_blk_cnt_ack(int result)
{
    // A bare line: no time stamp, no tag.
    ui->plainTextEdit->appendPlainText(tr("blk=%1").arg(result));
}

void Widget::on_iap_r_blk_ack(int result)
{
    serial_log(result == 0 ? tr("Read flash success!") : tr("Read flash fail!"));
}

void Widget::on_iap_end_ack(int result)
{
    // -13 comes from a write that found nothing to send: that write is over.
    if (result == QIapTool::IAP_ERR_EMPTY)
        m_image_lent = false;
    serial_log(result == 0 ? tr("Upgrade success!") : tr("Upgrade fail!"));
    if (sequence_advancing())
        request_close();
}

void Widget::on_iap_exit_ack(int result)
{
    // The worker has dropped its port, timers and image cursor.
    if (m_closes_pending > 0)
        --m_closes_pending;
    m_image_lent = false;
    serial_log(result == 0 ? tr("close uart success!") : tr("close uart fail!"));
    // An erase requested after the close request is never answered: end its progress here.
    if (m_erase_timer)
        stop_erase_progress();
    ui->pushButton_close_uart->setEnabled(false);
    set_command_buttons_enabled(false);
    ui->pushButton_open_uart->setEnabled(true);
    if (m_auto_upgrade == 1) {
        m_auto_upgrade = 0;
        ui->pushButton_upgrade->setEnabled(true);
        ui->pushButton_stop->setEnabled(false);
    }
    free_serial_firmware();
}

void Widget::on_iap_app_run_ack(int result)
{
    Q_UNUSED(result);
    serial_log(tr("app runing"));
}

void Widget::on_iap_unknown_msg(QByteArray msg)
{
    const int length = int(qstrnlen(msg.constData(), uint(msg.size())));
    serial_log(QStringLiteral("msg:") + QString::fromUtf8(msg.constData(), length));
}
