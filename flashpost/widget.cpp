#include "widget.h"

#include "languages.h"
#include "platform.h"
#include "timestamp.h"
#include "ui_widget.h"

#include <QDebug>
#include <QLoggingCategory>
#include <QThread>
#include <QTranslator>

namespace {
// The window's own trace lines; QT_LOGGING_RULES="flashpost.window.debug=false" silences them.
Q_LOGGING_CATEGORY(lcWindow, "flashpost.window")
} // namespace

const char *const flashpost_version = "V3.3.3";

QString log_line(const QDateTime &when, const QString &tag, const QString &message)
{
    return time_stamp(when, QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) + QLatin1Char(':') + tag +
           QStringLiteral(": ") + message;
}

static void init_translation_resources()
{
    // The compiled translations live in a static library; referencing the resource keeps
    // the linker from dropping it.
    Q_INIT_RESOURCE(flashpost_translations);
}

Widget::Widget(QWidget *parent) : QWidget(parent), ui(new Ui::Widget)
{
    init_translation_resources();

    // The translator is installed before the form is built, so the form comes up in the
    // chosen language straight away.
    m_language.reset(new WindowLanguage(this, flashpost_languages));
    m_translator = m_language->translator();

    sockets_startup();
    ui->setupUi(this);
    // Sessions report by queued signals that carry their descriptor.
    register_sock_t_metatype();

    ui->label_ver->setText(QString::fromLatin1(flashpost_version));
    list_adapter_addresses(m_adapters);
    if (m_adapters.isEmpty())
        log_message(QStringLiteral("SYS"), QStringLiteral("Warning Computer No Ethernet/WiFi Adapter!"));

    // Filling and selecting happen while the box is not armed, so they are not taken
    // for the user's choice.
    m_language->fill(ui->comboBox_language);
    connect(ui->comboBox_language, &QLanguageComboBox::do_language_change, this, &Widget::on_language_change);

    setup_serial_tab();

    qCDebug(lcWindow) << "Widget thread id:" << QThread::currentThread();

    apply_manual_mode();
    connect(ui->lineEdit, &QPath::do_path, this, &Widget::on_gxf_path);
    setup_ota_tab();
    connect(ui->lineEdit_ota_gxf, &QPath::do_path, this, &Widget::on_ota_gxf_path);
}

Widget::~Widget()
{
    // Sessions read the image and hold connection objects made from the context, so they
    // end (and their threads are waited for) before either goes.
    end_ota_sessions();
    delete m_ota;
    m_ota = nullptr;
    teardown_serial_tab(); // the serial image goes with its engine, after the worker
    delete m_translator;
    m_translator = nullptr;
    sockets_cleanup();
    delete ui;
}

void Widget::log_message(const QString &tag, const QString &message)
{
    ui->plainTextEdit->appendPlainText(log_line(QDateTime::currentDateTime(), tag, message));
}

void Widget::on_language_change(int index)
{
    if (index < 0)
        return;
    m_language->switch_to(index);
    ui->retranslateUi(this);
    m_language->fill(ui->comboBox_language);
    ui->label_ver->setText(QString::fromLatin1(flashpost_version));
    ui->label_ota_url->setText(m_ota_urls);
    // The form has put back "Start" and the default port; a running server keeps both
    // its button and the port it listens on.
    if (m_ota->running()) {
        ui->pushButton_ota_start->setText(tr("Stop"));
        ui->lineEdit_ota_port->setText(QString::number(m_ota->port()));
    }
}
