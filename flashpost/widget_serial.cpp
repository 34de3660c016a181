// The Serial Upgrade tab: the port list, the buttons and what they show. The session and
// the automatic sequence behind Upgrade (open, enter, erase, write, end, close) are the
// engine's (SerialUpgrade); the tab starts and stops it and shows its reports.
#include "widget.h"

#include "qiaptool.h"
#include "ui_widget.h"

#include <QSerialPortInfo>
#include <QThread>
#include <QTimer>

namespace {

constexpr int ERASE_TICK_MS = 200; // the device gives no erase progress: the bar just ticks

QString serial_tag() { return QStringLiteral("Serial"); }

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

    m_serial = new SerialUpgrade;
    connect(m_serial, &SerialUpgrade::message, this, &Widget::serial_log);
    connect(m_serial, &SerialUpgrade::progress, this, &Widget::on_procent);
    connect(m_serial, &SerialUpgrade::opened, this, &Widget::on_serial_opened);
    connect(m_serial, &SerialUpgrade::step_changed, this, &Widget::on_serial_step);
    connect(m_serial, &SerialUpgrade::erase_answered, this, &Widget::stop_erase_progress);
    connect(m_serial, &SerialUpgrade::block_count_answered, this, &Widget::on_iap_blk_cnt_ack);
    connect(m_serial, &SerialUpgrade::abandoned, this, &Widget::show_sequence_over);
    connect(m_serial, &SerialUpgrade::closed, this, &Widget::on_serial_closed);
    connect(m_serial->worker(), &QIapTool::do_iap_unknown_msg, this, &Widget::on_iap_unknown_msg);
}

// The engine stops the worker's thread and waits for it before the worker and the image
// it reads go.
void Widget::teardown_serial_tab()
{
    stop_erase_progress();
    delete m_serial;
    m_serial = nullptr;
}

void Widget::set_serial_ports(const QList<SerialPortEntry> &ports)
{
    m_ports = ports;
    ui->comboBox_port->clear();
    // The first item added becomes the current one, which shows its description.
    for (const SerialPortEntry &port : ports)
        ui->comboBox_port->addItem(port.name);
}

void Widget::apply_manual_mode()
{
    const bool manual = m_manual_mode == 1;
    for (QWidget *widget :
         {static_cast<QWidget *>(ui->pushButton_open_uart), static_cast<QWidget *>(ui->pushButton_close_uart),
          static_cast<QWidget *>(ui->pushButton_IAP_REQ), static_cast<QWidget *>(ui->pushButton_IAP_ERASE),
          static_cast<QWidget *>(ui->pushButton_IAP_W_BLK),
          static_cast<QWidget *>(ui->pushButton_IAP_BLK_CNT),
          static_cast<QWidget *>(ui->pushButton_IAP_R_BLK), static_cast<QWidget *>(ui->pushButton_IAP_END),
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
// freshly loaded image, handed to the engine. Empty when either is missing (the reason
// has been logged).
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

void Widget::serial_log(const QString &message) { log_message(serial_tag(), message); }

void Widget::set_command_buttons_enabled(bool enabled)
{
    ui->pushButton_IAP_REQ->setEnabled(enabled);
    ui->pushButton_IAP_ERASE->setEnabled(enabled);
    ui->pushButton_IAP_W_BLK->setEnabled(enabled);
    ui->pushButton_IAP_BLK_CNT->setEnabled(enabled);
    ui->pushButton_IAP_R_BLK->setEnabled(enabled);
    ui->pushButton_IAP_END->setEnabled(enabled);
}

// Every load replaces the image held so far. That image may still be read by the worker
// (it was handed over for a write), or a close answer is still to come that will release
// whatever is loaded by then; in both cases a load now would leave something pointing at
// released memory or throw away the new image, so it waits until the port is closed.
bool Widget::image_free_to_reload()
{
    if (!m_serial->image_busy())
        return true;
    serial_log(tr("port still closing, please try again!"));
    return false;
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

void Widget::show_sequence_over()
{
    ui->pushButton_upgrade->setEnabled(true);
    ui->pushButton_stop->setEnabled(false);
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
    if (!port.isEmpty())
        m_serial->start(port);
}

void Widget::on_pushButton_stop_clicked()
{
    stop_erase_progress();
    m_serial->stop();
    show_sequence_over();
}

void Widget::on_pushButton_open_uart_clicked()
{
    const QString port = port_with_image();
    if (!port.isEmpty())
        m_serial->open(port);
}

void Widget::on_pushButton_close_uart_clicked()
{
    stop_erase_progress();
    m_serial->close();
}

void Widget::on_pushButton_IAP_REQ_clicked()
{
    ui->pushButton_IAP_REQ->setEnabled(false);
    m_serial->enter();
}

void Widget::on_pushButton_IAP_ERASE_clicked()
{
    ui->pushButton_IAP_ERASE->setEnabled(false);
    start_erase_progress();
    m_serial->erase();
}

void Widget::on_pushButton_IAP_W_BLK_clicked()
{
    if (!image_free_to_reload() || load_serial_firmware() != 0)
        return;
    const int erased = m_serial->erased_size();
    if (erased == 0) {
        serial_log(tr("please erase first!"));
        return;
    }
    ui->progressBar->setValue(0);
    ui->pushButton_IAP_W_BLK->setEnabled(false);
    // A failed manual erase leaves a negative size; the worker then has nothing to send
    // and answers -13.
    m_serial->write(qMin(erased, m_serial->image().size()));
}

void Widget::on_pushButton_IAP_BLK_CNT_clicked()
{
    ui->pushButton_IAP_BLK_CNT->setEnabled(false);
    m_serial->block_count();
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
    m_serial->read_back(path);
}

void Widget::on_pushButton_IAP_END_clicked()
{
    ui->pushButton_IAP_END->setEnabled(false);
    m_serial->end();
}

// ---- the engine's reports ---------------------------------------------------------------

void Widget::on_procent(int procent) { ui->progressBar->setValue(procent); }

void Widget::on_serial_opened(int result)
{
    ui->progressBar->setValue(0);
    if (result != 0)
        return;
    ui->pushButton_close_uart->setEnabled(true);
    set_command_buttons_enabled(true);
    ui->pushButton_open_uart->setEnabled(false);
    if (m_serial->automatic() && m_serial->step() == SerialUpgrade::Step::Opening) {
        ui->pushButton_upgrade->setEnabled(false);
        ui->pushButton_stop->setEnabled(true);
    }
}

void Widget::on_serial_step(SerialUpgrade::Step step)
{
    // The device gives no erase progress, so the bar ticks while the automatic erase runs.
    if (step == SerialUpgrade::Step::Erasing)
        start_erase_progress();
}

void Widget::on_iap_blk_cnt_ack(int result)
{
    // A bare line: no time stamp, no tag.
    ui->plainTextEdit->appendPlainText(tr("blk=%1").arg(result));
}

void Widget::on_serial_closed(bool was_automatic)
{
    // An erase requested after the close request is never answered: end its progress here.
    if (m_erase_timer)
        stop_erase_progress();
    ui->pushButton_close_uart->setEnabled(false);
    set_command_buttons_enabled(false);
    ui->pushButton_open_uart->setEnabled(true);
    if (was_automatic)
        show_sequence_over();
}

void Widget::on_iap_unknown_msg(QByteArray msg)
{
    const int length = int(qstrnlen(msg.constData(), uint(msg.size())));
    serial_log(QStringLiteral("msg:") + QString::fromUtf8(msg.constData(), length));
}
