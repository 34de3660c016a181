// The OTA Upgrade tab: a view of the OTA engine. Start/Stop drive it; its log lines, the
// sessions' progress and the number of running sessions come back as the log, the bar
// and the button's state.
#include "widget.h"

#include "ui_widget.h"

namespace {

const QString ota_tag = QStringLiteral("OTA");

} // namespace

void Widget::setup_ota_tab()
{
    m_ota = new OtaEngine(this);
    connect(m_ota, &OtaEngine::message, this, &Widget::on_ota_message);
    connect(m_ota, &OtaEngine::session_started, this, &Widget::on_ota_session_started);
    connect(m_ota, &OtaEngine::session_progress, this, &Widget::on_ota_procent);
    connect(m_ota, &OtaEngine::sessions_changed, this, &Widget::on_ota_sessions_changed);
    m_ota->set_adapters(m_adapters);
    // The form's text is only an example of the URL's shape; no address is shown before
    // the server listens at one.
    ui->label_ota_url->setText(m_ota_urls);
    // Nothing secret is built in: the credential key and the four records come from the
    // settings file, made by gxtool creds. Without one the tab still starts, and every
    // handshake fails; a damaged one keeps it from starting.
    m_ota->load_settings();
}

void Widget::on_pushButton_ota_start_clicked()
{
    if (m_ota->running())
        stop_ota();
    else
        start_ota();
}

void Widget::start_ota()
{
    const int port = ota_port_from_text(ui->lineEdit_ota_port->text());
    if (m_ota->start(ui->lineEdit_ota_gxf->text(), port) != OtaEngine::START_OK)
        return;
    m_ota_urls = m_ota->urls();
    ui->label_ota_url->setText(m_ota_urls);
    ui->progressBar->setValue(0);
    ui->pushButton_ota_start->setText(QStringLiteral("Stop"));
}

void Widget::stop_ota()
{
    if (!m_ota->stop())
        return;
    ui->progressBar->setValue(0);
    ui->pushButton_ota_start->setText(QStringLiteral("Start"));
}

void Widget::on_ota_message(const QString &text) { log_message(ota_tag, text); }

void Widget::on_ota_session_started(sock_t socket_descriptor, int result)
{
    Q_UNUSED(socket_descriptor);
    Q_UNUSED(result);
    ui->progressBar->setValue(0);
}

void Widget::on_ota_procent(sock_t socket_descriptor, int procent)
{
    Q_UNUSED(socket_descriptor);
    ui->progressBar->setValue(procent);
}

// Stop would leave running sessions without their image: the button waits for them.
void Widget::on_ota_sessions_changed(int count) { ui->pushButton_ota_start->setEnabled(count == 0); }

void Widget::end_ota_sessions() { m_ota->end_sessions_and_wait(); }
