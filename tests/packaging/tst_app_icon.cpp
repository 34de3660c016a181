// The programs' icons: every PNG the build installs is the SVG's rendering at its size,
// and the window icon comes from the installed theme under the name the menu entry gives,
// or from the copy built into the program where the theme has none.
#include "app_icon.h"
#include "programrun.h"
#include "skip_or_fail.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

namespace {

const int kSizes[] = {16, 32, 48, 64, 128, 256};

struct program_icon {
    const char *program; // the SVG's name in the sources
    const char *app_id;  // the name the theme, the menu entry and the window use
};
const program_icon kPrograms[] = {
    {"flashpost", FLASHPOST_APP_ID},
    {"nodeprobe", NODEPROBE_APP_ID},
};

QString theme_png(const QString &theme_dir, const char *app_id, int size)
{
    return QStringLiteral("%1/hicolor/%2x%2/apps/%3.png").arg(theme_dir).arg(size).arg(QLatin1String(app_id));
}

// Largest difference of one colour or alpha channel over all pixels; -1 when the sizes differ.
int largest_difference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return -1;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int largest = 0;
    for (int row = 0; row < x.height(); ++row) {
        const QRgb *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const QRgb *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            for (int shift : {0, 8, 16, 24}) {
                const int d = std::abs(int((p[col] >> shift) & 0xff) - int((q[col] >> shift) & 0xff));
                largest = qMax(largest, d);
            }
        }
    }
    return largest;
}

} // namespace

class tst_app_icon : public QObject
{
    Q_OBJECT

private slots:
    void rendered_from_svg_data();
    void rendered_from_svg();
    void scalable_copy_is_the_drawing();
    void built_in_when_theme_lacks_it_data();
    void built_in_when_theme_lacks_it();
    void theme_icon_when_installed_data();
    void theme_icon_when_installed();

private:
    QTemporaryDir m_scratch;
};

void tst_app_icon::rendered_from_svg_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("app_id");
    QTest::addColumn<int>("size");
    for (const program_icon &p : kPrograms)
        for (int size : kSizes)
            QTest::addRow("%s %d", p.program, size) << p.program << p.app_id << size;
}

// A PNG left over from an older drawing, or rendered at the wrong size, differs from a
// fresh rendering of today's SVG.
void tst_app_icon::rendered_from_svg()
{
    QFETCH(QString, program);
    QFETCH(QString, app_id);
    QFETCH(int, size);
    const QString rsvg = QStandardPaths::findExecutable(QStringLiteral("rsvg-convert"));
    if (rsvg.isEmpty())
        SKIP_OR_FAIL("rsvg-convert is not installed (Debian package librsvg2-bin)");
    QVERIFY(m_scratch.isValid());

    const QString installed = theme_png(QStringLiteral(ICON_THEME_DIR), app_id.toUtf8().constData(), size);
    const QImage built(installed);
    QVERIFY2(!built.isNull(), qPrintable(installed + " is missing or not a PNG"));
    QCOMPARE(built.size(), QSize(size, size));
    QVERIFY(built.hasAlphaChannel()); // the rounded corners must stay see-through

    const QString fresh = m_scratch.filePath(QStringLiteral("%1-%2.png").arg(program).arg(size));
    const QString svg = QStringLiteral(ICON_SOURCE_DIR "/%1.svg").arg(program);
    const ProgramRun render =
        run_program(rsvg, {QStringLiteral("--width"), QString::number(size), QStringLiteral("--height"),
                           QString::number(size), QStringLiteral("--format"), QStringLiteral("png"),
                           QStringLiteral("--output"), fresh, svg});
    QVERIFY2(render.status == 0, render.err.constData());

    // The same renderer gives the same pixels; the slack only absorbs rounding.
    const int difference = largest_difference(built, QImage(fresh));
    QVERIFY2(difference >= 0 && difference <= 2,
             qPrintable(
                 QStringLiteral("%1 differs from the SVG's rendering by %2").arg(installed).arg(difference)));
}

void tst_app_icon::scalable_copy_is_the_drawing()
{
    for (const program_icon &p : kPrograms) {
        QFile installed(
            QStringLiteral(ICON_THEME_DIR "/hicolor/scalable/apps/%1.svg").arg(QLatin1String(p.app_id)));
        QFile drawn(QStringLiteral(ICON_SOURCE_DIR "/%1.svg").arg(QLatin1String(p.program)));
        QVERIFY2(installed.open(QIODevice::ReadOnly), qPrintable(installed.fileName()));
        QVERIFY(drawn.open(QIODevice::ReadOnly));
        QCOMPARE(installed.readAll(), drawn.readAll());
    }
}

void tst_app_icon::built_in_when_theme_lacks_it_data()
{
    QTest::addColumn<QString>("app_id");
    for (const program_icon &p : kPrograms)
        QTest::newRow(p.program) << QString::fromLatin1(p.app_id);
}

// With no theme that has the icon (a run from the build folder), the window still gets
// the program's own icon, at every rendered size.
void tst_app_icon::built_in_when_theme_lacks_it()
{
    QFETCH(QString, app_id);
    QTemporaryDir no_themes;
    QIcon::setThemeSearchPaths({no_themes.path()});
    QIcon::setThemeName(QStringLiteral("hicolor"));

    const QIcon icon = app_window_icon(app_id);
    QVERIFY(!icon.isNull());
    QVERIFY(icon.name().isEmpty()); // not from a theme
    QList<QSize> sizes = icon.availableSizes();
    for (int size : kSizes)
        QVERIFY2(sizes.contains(QSize(size, size)),
                 qPrintable(QStringLiteral("no %1 px icon built in").arg(size)));
    // The 48 px file itself, not another size scaled (pixmaps are premultiplied, hence
    // the slack of rounding).
    const QImage at48 = icon.pixmap(48, 48).toImage();
    const int difference = largest_difference(
        at48, QImage(theme_png(QStringLiteral(ICON_THEME_DIR), app_id.toUtf8().constData(), 48)));
    QVERIFY2(difference >= 0 && difference <= 2, qPrintable(QString::number(difference)));
}

void tst_app_icon::theme_icon_when_installed_data() { built_in_when_theme_lacks_it_data(); }

// Installed, the icons sit in the hicolor theme under the program's id; the window asks
// the theme for that name. The theme's index is the system's own.
void tst_app_icon::theme_icon_when_installed()
{
    QFETCH(QString, app_id);
    const QString system_index = QStringLiteral("/usr/share/icons/hicolor/index.theme");
    if (!QFile::exists(system_index))
        SKIP_OR_FAIL("the hicolor theme's index is missing (Debian package hicolor-icon-theme)");

    QTemporaryDir share;
    QVERIFY(share.isValid());
    const QString hicolor = share.filePath(QStringLiteral("icons/hicolor"));
    QVERIFY(QDir().mkpath(hicolor));
    QVERIFY(QFile::copy(system_index, hicolor + QStringLiteral("/index.theme")));
    // A red square where the installed 48 px icon goes, so the test sees which one it got.
    for (int size : kSizes) {
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(hicolor).arg(size);
        QVERIFY(QDir().mkpath(dir));
        QImage marker(size, size, QImage::Format_ARGB32);
        marker.fill(Qt::red);
        QVERIFY(marker.save(QStringLiteral("%1/%2.png").arg(dir, app_id)));
    }
    QIcon::setThemeSearchPaths({share.filePath(QStringLiteral("icons"))});
    QIcon::setThemeName(QStringLiteral("hicolor"));

    const QIcon icon = app_window_icon(app_id);
    QCOMPARE(icon.name(), app_id);
    QCOMPARE(icon.pixmap(48, 48).toImage().pixel(24, 24), QColor(Qt::red).rgb());
}

QTEST_MAIN(tst_app_icon)
#include "tst_app_icon.moc"
