// The two tabs' firmware path fields and loaders, on containers made with the sample key.
#include "container.h"
#include "keys.h"
#include "packfile.h"
#include "qpath.h"
#include "widget.h"
#include "widget_test_access.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Drives a whole window's firmware loaders through their path fields and checks the return code,
// the log and the image held afterwards. Images are made here, packed with the sample key into a
// temporary directory, and compared with what the loader holds. The key is read once before the
// tests, so containers can be built only after initTestCase. The last test emits the fields'
// signals directly and looks at the remembered paths.
byte_vector image_of(size_t size, unsigned char seed)
{
    byte_vector image(size);
    // Each value is cut to 8 bits, so seed 1 gives 1, 8, 15 and so on, repeating after 256 bytes;
    // images with different seeds differ at every index.
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<unsigned char>(seed + i * 7);
    return image;
}

} // namespace

class TestFirmwarePaths : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    pkey_ptr key;

    QString container(const QString &name, const byte_vector &image)
    {
        return pack_to_file(key.get(), image, dir.filePath(name));
    }

    static QString last_line(Widget &w)
    {
        // The log grows at the bottom, so section -1 is the newest line.
        return w.findChild<QPlainTextEdit *>("plainTextEdit")->toPlainText().section('\n', -1);
    }

    static QByteArray serial_bytes(Widget &w) { return WidgetTestAccess::serial(w).image(); }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        key = sample_private_key();
    }

    void empty_path_keeps_the_loaded_image()
    {
        Widget w;
        auto *field = w.findChild<QLineEdit *>("lineEdit");
        field->setText(container("keep.gxf", image_of(3000, 1)));
        QCOMPARE(w.load_serial_firmware(), 0);
        const QByteArray loaded = serial_bytes(w);
        field->clear();
        // An empty field is turned down with the held image left alone, unlike the failed load in
        // the next test, which drops it.
        QCOMPARE(w.load_serial_firmware(), -15);
        QVERIFY(last_line(w).endsWith(":SYS: please input firmware path!"));
        QCOMPARE(serial_bytes(w), loaded);
    }

    void failure_after_success_leaves_no_image()
    {
        Widget w;
        auto *field = w.findChild<QLineEdit *>("lineEdit_ota_gxf");
        field->setText(container("good.gxf", image_of(5000, 2)));
        QCOMPARE(w.load_ota_firmware(), 0);
        QVERIFY(last_line(w).endsWith(":OTA: firmware load success!"));
        QCOMPARE(WidgetTestAccess::ota(w).image().size(), 5000);
        field->setText(dir.filePath("missing.gxf"));
        QCOMPARE(w.load_ota_firmware(), -10);
        QVERIFY2(last_line(w).endsWith(":OTA: firmware load fail=-10"), qPrintable(last_line(w)));
        QVERIFY(!WidgetTestAccess::ota(w).image_loaded());
        QCOMPARE(WidgetTestAccess::ota(w).image().size(), 0);
        // Guards against a loader that creates the file it was asked to read.
        QVERIFY(!QFile::exists(dir.filePath("missing.gxf")));
    }

    void each_load_reads_the_file_again()
    {
        Widget w;
        const byte_vector first = image_of(2048, 3), second = image_of(4096, 4);
        const QString path = container("twice.gxf", first);
        w.findChild<QLineEdit *>("lineEdit")->setText(path);
        QCOMPARE(w.load_serial_firmware(), 0);
        QCOMPARE(serial_bytes(w),
                 QByteArray(reinterpret_cast<const char *>(first.data()), int(first.size())));
        container("twice.gxf", second); // rebuilt on disk under the same name
        // The field's text has not changed, so a loader that skipped a path it had already read
        // would fail here.
        QCOMPARE(w.load_serial_firmware(), 0);
        QCOMPARE(serial_bytes(w),
                 QByteArray(reinterpret_cast<const char *>(second.data()), int(second.size())));
        const QStringList lines = w.findChild<QPlainTextEdit *>("plainTextEdit")->toPlainText().split('\n');
        QCOMPARE(lines.filter(":SYS: firmware load success!").size(), 2);
    }

    void path_slots_remember_the_last_path()
    {
        Widget w;
        auto *field = w.findChild<QPath *>("lineEdit");
        emit field->do_path("/media/usb/relay.gxf");
        QCOMPARE(WidgetTestAccess::serial_path(w), QString("/media/usb/relay.gxf"));
        emit field->do_path(QString()); // a drop of a remote URL: nothing to remember
        QCOMPARE(WidgetTestAccess::serial_path(w), QString("/media/usb/relay.gxf"));
        // setText does not emit editingFinished, so the test emits it itself.
        field->setText("");
        emit field->editingFinished(); // typing may empty it
        QCOMPARE(WidgetTestAccess::serial_path(w), QString());
        emit w.findChild<QPath *>("lineEdit_ota_gxf")->do_path("/srv/fw.gxf");
        QCOMPARE(WidgetTestAccess::ota_path(w), QString("/srv/fw.gxf"));
        // Still empty from the step above: the other tab's signal must not write to it.
        QCOMPARE(WidgetTestAccess::serial_path(w), QString());
    }
};

QTEST_MAIN(TestFirmwarePaths)
#include "tst_firmware_paths.moc"
