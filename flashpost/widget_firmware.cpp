// The two tabs' firmware path fields and container loaders.
#include "widget.h"

#include "ui_widget.h"

#include <cstdlib>

// Where one tab keeps its key records and loaded image, so both tabs share one loader.
struct Widget::LoadedImage {
    rsa_key_t *rsa;
    aes_key_t *aes;
    unsigned char **buffer;
    int *file_size;
    unsigned char **image;
    int *image_len;
};

Widget::LoadedImage Widget::serial_image()
{
    return {&m_serial_rsa, &m_serial_aes, &m_serial_buf, &m_serial_file_size, &m_serial_fw, &m_serial_fw_len};
}

void Widget::free_firmware(const LoadedImage &image)
{
    if (!*image.buffer)
        return;
    free(*image.buffer);
    *image.buffer = nullptr;
    *image.file_size = 0;
    *image.image = nullptr;
    *image.image_len = 0;
}

int Widget::load_firmware(QPath *field, const QString &tag, const LoadedImage &image)
{
    const QString path = field->text();
    if (path.isEmpty()) {
        log_message(tag, tr("please input firmware path!"));
        return FW_ERR_NO_PATH;
    }
    // Every call reads the file again, so a container rebuilt on disk is picked up.
    free_firmware(image);
    const int result = firmware_load(image.rsa, image.aes, path.toLocal8Bit().constData(), image.buffer,
                                     image.file_size, image.image, image.image_len);
    if (result != FW_OK) {
        log_message(tag, tr("firmware load fail=%1").arg(result));
        free_firmware(image);
        return result;
    }
    log_message(tag, tr("firmware load success!"));
    return FW_OK;
}

// The engine keeps the serial image; callers make sure it is not busy (a write may read
// it, or a close answer is coming that releases it).
int Widget::load_serial_firmware()
{
    const int result = load_firmware(ui->lineEdit, QStringLiteral("SYS"), serial_image());
    if (result == FW_ERR_NO_PATH)
        return result; // nothing was read: the image loaded before stays
    const QByteArray image = result == FW_OK
                                 ? QByteArray(reinterpret_cast<const char *>(m_serial_fw), m_serial_fw_len)
                                 : QByteArray();
    free_serial_firmware();
    m_serial->set_image(image);
    return result;
}

// The OTA image is the engine's: it loads the container it serves.
int Widget::load_ota_firmware() { return m_ota->load_container(ui->lineEdit_ota_gxf->text()); }

void Widget::free_serial_firmware() { free_firmware(serial_image()); }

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
