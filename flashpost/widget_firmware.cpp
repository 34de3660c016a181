// The two tabs' firmware path fields and container loads.
#include "widget.h"

#include "ui_widget.h"

// The engine keeps the serial image; callers make sure it is not busy (a write may read
// it, or a close answer is coming that releases it). The window keeps no copy of its own.
int Widget::load_serial_firmware()
{
    const QString tag = QStringLiteral("SYS");
    const QString path = ui->lineEdit->text();
    if (path.isEmpty()) {
        log_message(tag, tr("please input firmware path!"));
        return FW_ERR_NO_PATH; // nothing was read: the image loaded before stays
    }
    // Every call reads the file again, so a container rebuilt on disk is picked up.
    const FirmwareImage loaded = firmware_open(path.toLocal8Bit().constData());
    if (!loaded.ok()) {
        log_message(tag, tr("firmware load fail=%1").arg(int(loaded.result())));
        m_serial->set_image(QByteArray());
        return loaded.result();
    }
    log_message(tag, tr("firmware load success!"));
    m_serial->set_image(QByteArray(reinterpret_cast<const char *>(loaded.image()), loaded.image_size()));
    return FW_OK;
}

// The OTA image is the engine's: it loads the container it serves.
int Widget::load_ota_firmware() { return m_ota->load_container(ui->lineEdit_ota_gxf->text()); }

void Widget::free_ota_firmware() { m_ota->free_image(); }

void Widget::on_gxf_path(QString path)
{
    if (!path.isEmpty() && path != m_serial_path)
        m_serial_path = path;
}

void Widget::on_ota_gxf_path(QString path)
{
    if (!path.isEmpty() && path != m_ota_path)
        m_ota_path = path;
}

void Widget::on_lineEdit_editingFinished()
{
    const QString text = ui->lineEdit->text();
    if (text != m_serial_path)
        m_serial_path = text;
}
