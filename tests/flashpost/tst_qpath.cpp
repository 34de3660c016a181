// The path fields take dropped files, never dragged text.
#include "qpath.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QtTest>

// Sends drag and drop events straight to a path field and checks its text, the do_path signal and
// whether the drag was accepted. The spy is attached before the drop, so it counts just the
// signals the drop causes. Dropped URLs replace the text, while plain text leaves the field as it
// was and emits nothing.
class TestQPath : public QObject
{
    Q_OBJECT

    static bool drag_accepted(QPath &field, QMimeData *data)
    {
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        // Clears the flag first, so that an accepted result can come only from the field.
        enter.ignore();
        QApplication::sendEvent(&field, &enter);
        return enter.isAccepted();
    }

    static void drop(QPath &field, QMimeData *data)
    {
        QDropEvent event(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&field, &event);
    }

private slots:
    void drop_data()
    {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<int>("max_length");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("emitted");
        const QUrl a = QUrl::fromLocalFile("/home/tech/fw/relay-a.gxf");
        const QUrl b = QUrl::fromLocalFile("/home/tech/fw/relay-b.gxf");
        QTest::newRow("one file") << QList<QUrl>{a} << 32767 << a.toLocalFile() << a.toLocalFile();
        QTest::newRow("two files: first only")
            << QList<QUrl>{a, b} << 32767 << a.toLocalFile() << a.toLocalFile();
        // The length limit cuts the shown text only; the signal still carries the whole path.
        QTest::newRow("port field keeps 5 characters") << QList<QUrl>{a} << 5 << "/home" << a.toLocalFile();
        // toLocalFile is empty for a URL that is not a file, yet the signal is still expected
        // once.
        QTest::newRow("remote url clears")
            << QList<QUrl>{QUrl("https://example.com/x.gxf")} << 32767 << QString() << QString();
    }

    void drop()
    {
        QFETCH(QList<QUrl>, urls);
        QFETCH(int, max_length);
        QFETCH(QString, text);
        QFETCH(QString, emitted);
        QPath field;
        field.setMaxLength(max_length);
        field.setText("previous");
        QSignalSpy spy(&field, &QPath::do_path);
        QMimeData data;
        data.setUrls(urls);
        QVERIFY(drag_accepted(field, &data));
        drop(field, &data);
        QCOMPARE(field.text(), text);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), emitted);
    }

    void plain_text_is_refused()
    {
        QPath field;
        field.setText("keep");
        QSignalSpy spy(&field, &QPath::do_path);
        QMimeData data;
        data.setText("/etc/passwd");
        QVERIFY(!drag_accepted(field, &data));
        // Sent although the drag was refused, so the drop handler has to turn text away by itself.
        drop(field, &data);
        QCOMPARE(field.text(), QString("keep"));
        QCOMPARE(spy.count(), 0);
    }
};

QTEST_MAIN(TestQPath)
#include "tst_qpath.moc"
