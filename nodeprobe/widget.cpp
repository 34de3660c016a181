#include "widget.h"

#include "deviceparam.h"
#include "languages.h"
#include "mcmessage.h"
#include "timestamp.h"
#include "ui_widget.h"

#include <QDebug>
#include <QListWidgetItem>
#include <QLocale>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTranslator>
#include <QUdpSocket>

#include <cstring>

#ifndef NODEPROBE_SUPPORT_EMAIL
#define NODEPROBE_SUPPORT_EMAIL "support@mirelo.example"
#endif

namespace {

// Roles of a comboBox_device item: the kind under Qt::UserRole, and for a host address
// its netmask, its adapter's position in m_ifaces and the address itself.
constexpr int ROLE_KIND = Qt::UserRole;
constexpr int ROLE_NETMASK = Qt::UserRole + 1;
constexpr int ROLE_IFACE = Qt::UserRole + 2;
constexpr int ROLE_IP = Qt::UserRole + 3;

constexpr int VERSION_MAJOR = 2;
constexpr int VERSION_MINOR = 4;

// Qt 5.15's QSplitter mirrors horizontal panes one pixel too far right in a right-to-left
// layout (it puts a pane's right edge at width - left, not width - 1 - left): the first
// pane then hangs past the splitter's edge, its right border cut off and its text against
// the window's edge. One pixel of contents margin on that side takes the overhang back, so
// both directions keep the window's margins. Run again whenever the direction changes.
void fit_mirrored_panes(QSplitter *splitter)
{
    const bool mirrored = splitter->orientation() == Qt::Horizontal && splitter->isRightToLeft();
    splitter->setContentsMargins(0, 0, mirrored ? 1 : 0, 0);
    splitter->refresh();
}

} // namespace

// Outside the namespace: Q_INIT_RESOURCE declares the resource's function where it is used.
static void init_translation_resources()
{
    // The compiled translations live in a static library; referencing the resource keeps
    // the linker from dropping it.
    Q_INIT_RESOURCE(nodeprobe_translations);
}

QString result_line(const QDateTime &when, const QString &message)
{
    // Western digits whatever the language: the stamp is a fixed format, not prose.
    return time_stamp(when, QStringLiteral("yyyy:MM:dd-hh:mm:ss.zzz")) + QLatin1Char(' ') + message;
}

QString nodeprobe_version()
{
    return QStringLiteral("V%1.%2").arg(VERSION_MAJOR).arg(VERSION_MINOR);
}

Widget::Widget(QWidget *parent) : Widget(HostSources(), parent) {}

Widget::Widget(const HostSources &sources, QWidget *parent) : QWidget(parent), ui(new Ui::Widget)
{
    std::memset(m_devs, 0, sizeof m_devs);
    construct(sources);
}

void Widget::construct(const HostSources &sources)
{
    init_translation_resources();

    // The translator goes in before the form is built, so the form comes up translated.
    m_translator = new QTranslator(this);
    const int language = language_initial(m_translator, nodeprobe_languages);
    const QStringList names = language_names(nodeprobe_languages);

    ui->setupUi(this);
    fit_mirrored_panes(ui->splitter);
    // Squeezed into the grid beside their labels the fields would show only part of an
    // address (92.168.1.100); the widest one must fit whatever font the system gives.
    for (QLineEdit *field : {ui->lineEdit_ip, ui->lineEdit_netmask, ui->lineEdit_gateway, ui->lineEdit_dns})
        field->setMinimumWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) + 16);

    ui->label_email->setText(QStringLiteral(NODEPROBE_SUPPORT_EMAIL));
    ui->label_ver->setText(nodeprobe_version());

    // Filled and selected while the box is not armed, so this is not taken for a choice.
    ui->comboBox_language->addItems(names);
    ui->comboBox_language->setCurrentIndex(language);
    connect(ui->comboBox_language, &QLanguageComboBox::do_language_change, this,
            &Widget::on_language_change);

    m_udp = new QUdpSocket(this);
    // Shared, so a second copy of the tool can use the port too and both see the group's
    // datagrams. Sharing takes both sides: a socket that holds the port without it (the
    // device library's UDP socket is one) keeps this one off, and nothing could be found.
    if (!m_udp->bind(QHostAddress::AnyIPv4, mc::PORT,
                     QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        m_listen_problem = tr("cannot listen on UDP port %1: %2. Close the program that holds the port, "
                              "then start nodeprobe again.")
                               .arg(mc::PORT)
                               .arg(m_udp->errorString());
        log_result(m_listen_problem);
    }
    // Our own requests must not come back as answers.
    m_udp->setSocketOption(QAbstractSocket::MulticastLoopbackOption, 0);
    m_udp->setSocketOption(QAbstractSocket::MulticastTtlOption, mc::TTL);
    // Every device answers a search at the same moment; the default buffer holds a few
    // hundred answers and the kernel drops the rest while the window is busy.
    m_udp->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, MULTICAST_RECEIVE_BUFFER);
    connect(m_udp, &QUdpSocket::readyRead, this, &Widget::on_udp_multicast_ready_read);

    scan_host_addresses(sources);

    gx_init();
    const int listed = gx_dev_list(m_devs);
    m_dev_count = qint8(qBound(0, listed, GX_MAX_LIST));

    ui->comboBox_device->clear();
    for (int i = 0; i < m_dev_count; ++i) {
        // Latin-1 both ways: open_device turns the text back into exactly these bytes.
        const QString name = QString::fromLatin1(m_devs[i].name, int(qstrnlen(m_devs[i].name, GX_NAME_SIZE)));
        ui->comboBox_device->addItem(name, int(m_devs[i].kind));
    }
    // Each item goes in with all its roles: the first one becomes current as it is
    // inserted, and the slot that runs then reads its adapter.
    auto *items = qobject_cast<QStandardItemModel *>(ui->comboBox_device->model());
    for (const HostAddr &h : qAsConst(m_host_addrs)) {
        auto *item = new QStandardItem(ipv4_text(h.ip));
        item->setData(int(GX_UDP), ROLE_KIND);
        item->setData(uint(h.netmask), ROLE_NETMASK);
        item->setData(h.iface_index, ROLE_IFACE);
        item->setData(uint(h.ip), ROLE_IP);
        items->appendRow(item);
    }

    if (!m_host_addrs.isEmpty()) {
        const NetIface &first = m_ifaces.at(m_host_addrs.first().iface_index);
        // With no local device the first address became current above and its adapter is
        // joined already; joining twice would only be refused.
        if (!m_mc_iface.valid || m_mc_iface.index != first.index)
            join_interface(first);
        ui->comboBox_device->setCurrentIndex(m_dev_count);
    }
}

Widget::~Widget()
{
    gx_deinit();
    m_udp->close();
    delete m_udp;
    m_udp = nullptr;
    delete m_translator;
    m_translator = nullptr;
    delete ui;
}

int Widget::receive_buffer_size() const
{
    return m_udp->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
}

void Widget::scan_host_addresses(const HostSources &sources)
{
    m_ifaces = sources.interfaces ? sources.interfaces() : QList<NetIface>();
    m_host_addrs = ::scan_host_addresses(m_ifaces);
}

void Widget::log_result(const QString &message)
{
    ui->plainTextEdit_result->appendPlainText(result_line(QDateTime::currentDateTime(), message));
}

int Widget::current_kind() const
{
    return ui->comboBox_device->currentData(ROLE_KIND).toInt();
}

int Widget::open_device()
{
    const int kind = current_kind();
    if (kind != GX_SERIAL && kind != GX_HID)
        return -1;
    const QByteArray path = ui->comboBox_device->currentText().toLatin1();
    const int handle = gx_open(kind, path.constData());
    // The same words for serial ports and HID devices.
    log_result(handle == -1 ? tr("open hid fail") : tr("open hid success"));
    return handle;
}

void Widget::close_device(int handle)
{
    gx_close(handle);
    log_result(tr("close hid success"));
}

void Widget::show_param(const gx_param &param)
{
    const ParamTexts t = param_texts(param);
    ui->label_sn->setText(t.sn);
    ui->label_sw_ver->setText(t.sw_ver);
    ui->label_hw_ver->setText(t.hw_ver);
    ui->label_model->setText(t.model);
    ui->lineEdit_ip->setText(t.ip);
    ui->lineEdit_netmask->setText(t.netmask);
    ui->lineEdit_gateway->setText(t.gateway);
    ui->lineEdit_dns->setText(t.dns);
}

void Widget::read_param_fields(gx_param &param)
{
    param.ip = ipv4_number(ui->lineEdit_ip->text());
    param.netmask = ipv4_number(ui->lineEdit_netmask->text());
    param.gateway = ipv4_number(ui->lineEdit_gateway->text());
    param.dns = ipv4_number(ui->lineEdit_dns->text());
}

void Widget::join_interface(const NetIface &iface)
{
    // An adapter the system no longer has (or one a test made up) cannot be joined; an
    // invalid interface would make Qt join on whatever the routing table picks.
    const QNetworkInterface system = QNetworkInterface::interfaceFromIndex(iface.index);
    m_mc_iface = iface;
    // Without the port there is nothing to join, and the reason is logged already.
    if (!system.isValid() || m_udp->state() != QAbstractSocket::BoundState)
        return;
    if (m_udp->joinMulticastGroup(mc::group(), system)) {
        m_listen_problem.clear();
    } else {
        m_listen_problem = tr("cannot join multicast group %1 on %2: %3. Check that the adapter is up "
                              "and allows multicast.")
                               .arg(mc::group().toString(), iface.human_name, m_udp->errorString());
        log_result(m_listen_problem);
    }
    m_udp->setMulticastInterface(system);
}

void Widget::send_request(const QByteArray &request)
{
    // Answers would not reach this window: say so again where the user waits for them.
    if (!m_listen_problem.isEmpty())
        log_result(m_listen_problem);
    // A failed send shows as no answers; there is nothing else to report.
    m_udp->writeDatagram(request, mc::group(), mc::PORT);
}

quint64 Widget::current_row_key() const
{
    const QListWidgetItem *item = ui->listWidget_device->currentItem();
    return item ? item->data(Qt::UserRole).toULongLong() : 0;
}

QString Widget::interface_prefix() const
{
    return tr("interface:%1 multicast ").arg(m_mc_iface.human_name);
}

void Widget::on_language_change(int index)
{
    if (index < 0)
        return;
    language_switch(m_translator, index, nodeprobe_languages);
    ui->retranslateUi(this);
    fit_mirrored_panes(ui->splitter);
    ui->comboBox_language->clear();
    ui->comboBox_language->addItems(language_names(nodeprobe_languages));
    ui->comboBox_language->setCurrentIndex(index);
    ui->label_ver->setText(nodeprobe_version());
}

void Widget::on_comboBox_device_currentIndexChanged(int index)
{
    if (index < 0 || current_kind() != GX_UDP)
        return;
    const int position = ui->comboBox_device->currentData(ROLE_IFACE).toInt();
    if (position < 0 || position >= m_ifaces.size())
        return;
    const NetIface &iface = m_ifaces.at(position);
    // A second address of the adapter already joined keeps the membership as it is.
    if (m_mc_iface.valid && iface.index == m_mc_iface.index)
        return;
    if (m_mc_iface.valid && m_udp->state() == QAbstractSocket::BoundState) {
        const QNetworkInterface old = QNetworkInterface::interfaceFromIndex(m_mc_iface.index);
        if (old.isValid())
            m_udp->leaveMulticastGroup(mc::group(), old);
    }
    join_interface(iface);
}

bool Widget::device_selected()
{
    if (ui->listWidget_device->count() == 0) {
        log_result(tr("no device"));
        return false;
    }
    if (ui->listWidget_device->currentRow() < 0) {
        log_result(tr("please select device"));
        return false;
    }
    return true;
}

void Widget::with_local_device(const std::function<void(int)> &exchange)
{
    const int kind = current_kind();
    if (kind != GX_SERIAL && kind != GX_HID)
        return;
    const int handle = open_device();
    if (handle == -1) {
        log_result(tr("open fail"));
        return;
    }
    exchange(handle);
    close_device(handle);
}

void Widget::add_device_row(const QString &text, quint64 key)
{
    auto *row = new QListWidgetItem(text);
    row->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(key));
    ui->listWidget_device->addItem(row);
}

void Widget::on_pushButton_search_clicked()
{
    m_params.clear();
    ui->listWidget_device->clear();

    if (current_kind() == GX_UDP) {
        send_request(mc::search_request());
        return;
    }
    with_local_device([this](int handle) {
        if (gx_r_param(handle, &m_param) != 0) {
            log_result(tr("search device fail"));
            return;
        }
        log_result(tr("search device success"));
        const quint64 key = device_key(m_param.sn, m_param.ip);
        m_params.insert(key, m_param);
        add_device_row(QString::number(m_param.sn), key);
    });
}

void Widget::on_pushButton_r_param_clicked()
{
    if (!device_selected())
        return;
    if (current_kind() == GX_UDP) {
        send_request(mc::search_request());
        return;
    }
    with_local_device([this](int handle) {
        if (gx_r_param(handle, &m_param) != 0) {
            log_result(tr("r_param fail"));
            return;
        }
        log_result(tr("r_param success"));
        // A local read is filed under the device's own key (its serial number, no
        // address). The selected row may be a network device: its entry is refreshed only
        // when it is this device, or a later Write IP would send this block, serial
        // number and all, to another device.
        m_params.insert(device_key(m_param.sn, 0), m_param);
        const quint64 row = current_row_key();
        if (quint32(row) == m_param.sn)
            m_params.insert(row, m_param);
        show_param(m_param);
    });
}

void Widget::on_pushButton_w_param_clicked()
{
    if (!device_selected())
        return;
    const quint64 key = current_row_key();
    m_param = m_params.value(key, gx_param{});
    read_param_fields(m_param);

    if (current_kind() == GX_UDP) {
        send_request(mc::write_request(m_param));
        return;
    }
    with_local_device([this, key](int handle) {
        if (gx_w_param(handle, &m_param) != 0) {
            log_result(tr("w_param fail"));
            return;
        }
        log_result(tr("w_param success"));
        m_params.insert(key, m_param);
    });
}

void Widget::on_listWidget_device_currentRowChanged(int currentRow)
{
    if (currentRow < 0)
        return;
    const QListWidgetItem *item = ui->listWidget_device->item(currentRow);
    const quint64 key = item ? item->data(Qt::UserRole).toULongLong() : 0;
    show_param(m_params.value(key, gx_param{}));
}

void Widget::on_udp_multicast_ready_read()
{
    // Drained to the last datagram: readyRead comes once for a whole burst of answers.
    while (m_udp->hasPendingDatagrams()) {
        const qint64 pending = m_udp->pendingDatagramSize();
        QByteArray datagram(int(qMax<qint64>(pending, 0)), Qt::Uninitialized);
        QHostAddress sender;
        quint16 sender_port = 0;
        const qint64 got = m_udp->readDatagram(datagram.data(), datagram.size(), &sender, &sender_port);
        if (got < 0)
            break; // nothing could be taken off the queue; the next readyRead retries
        datagram.truncate(int(got));
        qDebug().noquote() << QStringLiteral("recv %1:%2:%3").arg(sender.toString()).arg(sender_port).arg(got);

        mc::Answer answer = mc::read_answer(datagram);
        if (answer.status != mc::ERR_SUCCESS)
            qDebug().noquote() << QStringLiteral("result: %1 !=ERR_SUCCESS").arg(answer.status);

        bool ipv4 = false;
        const quint32 from = sender.toIPv4Address(&ipv4);
        bool own = false;
        for (const HostAddr &h : qAsConst(m_host_addrs))
            own = own || (ipv4 && h.ip == from);
        if (own || answer.empty)
            continue;

        QString message;
        switch (answer.code) {
        case mc::CMD_SEARCH:
            message = interface_prefix();
            Q_FALLTHROUGH();
        case mc::CMD_R_PARAM: {
            if (!answer.has_param) {
                // A block cut short would show and list a device with made-up settings.
                log_result(message + tr("r param incomplete: %1 of %2 bytes, not listed")
                                         .arg(answer.length)
                                         .arg(mc::PARAM_ANSWER_SIZE));
                break;
            }
            log_result(message + tr("r param success"));
            m_param = answer.param;
            const quint64 key = device_key(m_param.sn, from);
            show_param(m_param);
            const bool known = m_params.contains(key);
            m_params.insert(key, m_param);
            if (!known) {
                add_device_row(QStringLiteral("%1:%2").arg(ipv4_text(from)).arg(m_param.sn), key);
            }
            break;
        }
        case mc::CMD_MC_W_PARAM:
            message = interface_prefix();
            Q_FALLTHROUGH();
        case mc::CMD_W_PARAM:
            m_params.insert(device_key(m_param.sn, from), m_param);
            log_result(message + tr("w param success"));
            break;
        case mc::CMD_MC_RELAY:
            message = interface_prefix();
            Q_FALLTHROUGH();
        case mc::CMD_RELAY:
            switch (answer.relay_op) {
            case mc::RELAY_OP_READ:
                message += tr("read relay status success");
                break;
            case mc::RELAY_OP_WRITE:
                message += tr("write relay success");
                break;
            case mc::RELAY_OP_DELAY:
                message += tr("relay delay success");
                break;
            case mc::RELAY_OP_MOMENTARY:
                message += tr("relay momentary success");
                break;
            case mc::RELAY_OP_KEEP_ALIVE:
                message += tr("relay keep alive");
                break;
            default:
                break;
            }
            log_result(message);
            break;
        default:
            break;
        }
    }
}
