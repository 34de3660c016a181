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

QString nodeprobe_version() { return QStringLiteral("V%1.%2").arg(VERSION_MAJOR).arg(VERSION_MINOR); }

Widget::Widget(QWidget *parent) : Widget(HostSources(), parent) {}

Widget::Widget(const HostSources &sources, QWidget *parent) : QWidget(parent), ui(new Ui::Widget)
{
    construct(sources);
}

void Widget::construct(const HostSources &sources)
{
    init_translation_resources();

    // The translator goes in before the form is built, so the form comes up translated.
    m_language.reset(new WindowLanguage(this, nodeprobe_languages));
    m_translator = m_language->translator();

    ui->setupUi(this);
    fit_mirrored_panes(ui->splitter);
    // Squeezed into the grid beside their labels the fields would show only part of an
    // address (92.168.1.100); the widest one must fit whatever font the system gives.
    for (QLineEdit *field : {ui->lineEdit_ip, ui->lineEdit_netmask, ui->lineEdit_gateway, ui->lineEdit_dns})
        field->setMinimumWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) +
                               16);

    ui->label_email->setText(QStringLiteral(NODEPROBE_SUPPORT_EMAIL));
    ui->label_ver->setText(nodeprobe_version());

    // Filled and selected while the box is not armed, so this is not taken for a choice.
    m_language->fill(ui->comboBox_language);
    connect(ui->comboBox_language, &QLanguageComboBox::do_language_change, this, &Widget::on_language_change);

    m_discovery = new Discovery(this);
    connect(m_discovery, &Discovery::device_seen, this, &Widget::on_device_seen);
    connect(m_discovery, &Discovery::write_done, this, &Widget::on_write_done);
    connect(m_discovery, &Discovery::relay_done, this, &Widget::on_relay_done);
    connect(m_discovery, &Discovery::dropped, this, &Widget::on_dropped);
    connect(m_discovery, &Discovery::listen_failed, this, &Widget::log_listen_problem);
    m_discovery->open();

    scan_host_addresses(sources);
    QList<quint32> own;
    for (const HostAddr &h : qAsConst(m_host_addrs))
        own << h.ip;
    m_discovery->set_own_addresses(own);

    // With GX_TRACE set, the device library says in the log why a device did not open or
    // answer.
    m_local.reset(new LocalDevices([this](const QString &line) { log_result(line); }));
    m_dev_count = qint8(m_local->devices().size());

    ui->comboBox_device->clear();
    for (const gx_dev &dev : m_local->devices()) {
        // Latin-1 both ways: current_local turns the text back into exactly these bytes.
        const QString name = QString::fromLatin1(dev.name, int(qstrnlen(dev.name, GX_NAME_SIZE)));
        ui->comboBox_device->addItem(name, int(dev.kind));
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
        // With no local device the first address became current above and its adapter is
        // joined already; the engine then leaves the membership as it is.
        m_discovery->join(m_ifaces.at(m_host_addrs.first().iface_index));
        ui->comboBox_device->setCurrentIndex(m_dev_count);
    }
}

Widget::~Widget()
{
    m_local.reset();
    delete m_discovery;
    m_discovery = nullptr;
    delete m_translator;
    m_translator = nullptr;
    delete ui;
}

int Widget::receive_buffer_size() const { return m_discovery->receive_buffer_size(); }

void Widget::scan_host_addresses(const HostSources &sources)
{
    m_ifaces = sources.interfaces ? sources.interfaces() : QList<NetIface>();
    m_host_addrs = ::scan_host_addresses(m_ifaces);
}

void Widget::log_result(const QString &message)
{
    ui->plainTextEdit_result->appendPlainText(result_line(QDateTime::currentDateTime(), message));
}

int Widget::current_kind() const { return ui->comboBox_device->currentData(ROLE_KIND).toInt(); }

bool Widget::current_local(int *kind, QByteArray *name) const
{
    *kind = current_kind();
    if (*kind != GX_SERIAL && *kind != GX_HID)
        return false;
    *name = ui->comboBox_device->currentText().toLatin1();
    return true;
}

bool Widget::log_local(const LocalDevices::Outcome &outcome, const QString &success, const QString &failure)
{
    // The same words for serial ports and HID devices.
    log_result(outcome.opened ? tr("open hid success") : tr("open hid fail"));
    if (!outcome.opened) {
        log_result(tr("open fail"));
        return false;
    }
    log_result(outcome.result == 0 ? success : failure);
    log_result(tr("close hid success"));
    return outcome.result == 0;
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

void Widget::log_listen_problem()
{
    const ListenProblem &p = m_discovery->listen_problem();
    switch (p.kind) {
    case ListenProblem::None: return;
    case ListenProblem::Bind:
        log_result(tr("cannot listen on UDP port %1: %2. Close the program that holds the port, "
                      "then start nodeprobe again.")
                       .arg(p.port)
                       .arg(p.error));
        return;
    case ListenProblem::Join:
        log_result(tr("cannot join multicast group %1 on %2: %3. Check that the adapter is up "
                      "and allows multicast.")
                       .arg(mc::group().toString(), p.interface_name, p.error));
        return;
    }
}

quint64 Widget::current_row_key() const
{
    const QListWidgetItem *item = ui->listWidget_device->currentItem();
    return item ? item->data(Qt::UserRole).toULongLong() : 0;
}

QString Widget::interface_prefix(bool via_multicast) const
{
    return via_multicast ? tr("interface:%1 multicast ").arg(m_discovery->interface().human_name) : QString();
}

void Widget::on_language_change(int index)
{
    if (index < 0)
        return;
    m_language->switch_to(index);
    ui->retranslateUi(this);
    fit_mirrored_panes(ui->splitter);
    m_language->fill(ui->comboBox_language);
    ui->label_ver->setText(nodeprobe_version());
}

void Widget::on_comboBox_device_currentIndexChanged(int index)
{
    if (index < 0 || current_kind() != GX_UDP)
        return;
    const int position = ui->comboBox_device->currentData(ROLE_IFACE).toInt();
    if (position < 0 || position >= m_ifaces.size())
        return;
    // A second address of the adapter already joined keeps the membership as it is.
    m_discovery->join(m_ifaces.at(position));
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

void Widget::add_device_row(const QString &text, quint64 key)
{
    auto *row = new QListWidgetItem(text);
    row->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(key));
    ui->listWidget_device->addItem(row);
}

void Widget::on_pushButton_search_clicked()
{
    m_discovery->forget_all();
    ui->listWidget_device->clear();

    if (current_kind() == GX_UDP) {
        // Answers would not reach this window: say so again where the user waits for them.
        log_listen_problem();
        m_discovery->search();
        return;
    }
    int kind = 0;
    QByteArray name;
    if (!current_local(&kind, &name))
        return;
    gx_param param{};
    if (!log_local(m_local->read_param(kind, name, &param), tr("search device success"),
                   tr("search device fail")))
        return;
    const quint64 key = device_key(param.sn, param.ip);
    m_discovery->remember(key, param);
    add_device_row(QString::number(param.sn), key);
}

void Widget::on_pushButton_r_param_clicked()
{
    if (!device_selected())
        return;
    if (current_kind() == GX_UDP) {
        log_listen_problem();
        m_discovery->search();
        return;
    }
    int kind = 0;
    QByteArray name;
    if (!current_local(&kind, &name))
        return;
    gx_param param{};
    if (!log_local(m_local->read_param(kind, name, &param), tr("r_param success"), tr("r_param fail")))
        return;
    // A local read is filed under the device's own key (its serial number, no address).
    // The selected row may be a network device: its entry is refreshed only when it is
    // this device, or a later Write IP would send this block, serial number and all, to
    // another device.
    m_discovery->remember(device_key(param.sn, 0), param);
    const quint64 row = current_row_key();
    if (quint32(row) == param.sn)
        m_discovery->remember(row, param);
    show_param(param);
}

void Widget::on_pushButton_w_param_clicked()
{
    if (!device_selected())
        return;
    const quint64 key = current_row_key();
    gx_param param = m_discovery->device(key);
    read_param_fields(param);

    if (current_kind() == GX_UDP) {
        log_listen_problem();
        m_discovery->write(param);
        return;
    }
    int kind = 0;
    QByteArray name;
    if (!current_local(&kind, &name))
        return;
    if (log_local(m_local->write_param(kind, name, param), tr("w_param success"), tr("w_param fail")))
        m_discovery->remember(key, param);
}

void Widget::on_listWidget_device_currentRowChanged(int currentRow)
{
    if (currentRow < 0)
        return;
    const QListWidgetItem *item = ui->listWidget_device->item(currentRow);
    const quint64 key = item ? item->data(Qt::UserRole).toULongLong() : 0;
    show_param(m_discovery->device(key));
}

void Widget::on_device_seen(quint64 key, quint32 from, const gx_param &param, bool is_new, bool via_multicast)
{
    log_result(interface_prefix(via_multicast) + tr("r param success"));
    show_param(param);
    if (is_new)
        add_device_row(QStringLiteral("%1:%2").arg(ipv4_text(from)).arg(param.sn), key);
}

void Widget::on_write_done(quint32, int, bool via_multicast)
{
    log_result(interface_prefix(via_multicast) + tr("w param success"));
}

void Widget::on_relay_done(quint32, int operation, bool via_multicast)
{
    QString message = interface_prefix(via_multicast);
    switch (operation) {
    case mc::RELAY_OP_READ: message += tr("read relay status success"); break;
    case mc::RELAY_OP_WRITE: message += tr("write relay success"); break;
    case mc::RELAY_OP_DELAY: message += tr("relay delay success"); break;
    case mc::RELAY_OP_MOMENTARY: message += tr("relay momentary success"); break;
    case mc::RELAY_OP_KEEP_ALIVE: message += tr("relay keep alive"); break;
    default: break;
    }
    log_result(message);
}

void Widget::on_dropped(quint32, int code, int length, Discovery::Drop reason)
{
    if (reason != Discovery::Drop::Incomplete)
        return;
    log_result(interface_prefix(code == mc::CMD_SEARCH) +
               tr("r param incomplete: %1 of %2 bytes, not listed").arg(length).arg(mc::PARAM_ANSWER_SIZE));
}
