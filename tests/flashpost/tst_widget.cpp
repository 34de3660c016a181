// flashpost's window as built from its form: object tree, texts, version label, language
// changes and the log line.
#include "formcheck.h"
#include "logstamp.h"
#include "widget.h"

#include "qlanguagecombobox.h"
#include "qpath.h"

#include <QAbstractItemView>
#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>
#include <QtTest>

using formcheck::index_in;
using formcheck::parent_layout;

namespace {

// Builds the flashpost window again and again and compares what comes out with fixed expectations:
// object classes, layout places and stretches, texts, signal hookups, language switches and log
// lines. Two tests are table-driven, with a _data function supplying rows and the test building a
// new Widget for each row; the rest set up their own case inline. The default locale, the
// application's layout direction and the message handler belong to the whole process, so they
// outlast a Widget. For that reason the locale is reset before each test, and tests that replace
// the handler or switch language put things back.
QStringList g_warnings;
// Handler that collect() passes messages on to. It is called without a null check, so it has to be
// filled before a message can arrive through collect().
QtMessageHandler g_previous = nullptr;

// Message handler that keeps a copy of warnings only and forwards messages of whatever type. It is
// a plain function without an object pointer, which is why its state sits in the two globals
// above.
void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings << message;
    // Forwarding keeps the test log complete: Qt Test has its own handler installed, and it would
    // see nothing while collect() is active.
    g_previous(type, context, message);
}


} // namespace

// Qt Test runs the private slots as tests and pairs a slot with the one of the same name plus
// _data. The helper template stays outside that section, so it is not taken for a test.
class TestWidget : public QObject
{
    Q_OBJECT

    template <class T> T *find(Widget &w, const char *name)
    {
        // Searches the descendants of w for both type and object name, so a widget of the right
        // name but the wrong type also gives null. The name is logged in that case, and callers
        // use the result directly.
        T *obj = w.findChild<T *>(QString::fromLatin1(name));
        if (!obj)
            qWarning("missing %s", name);
        return obj;
    }

private slots:
    // Qt Test calls this before each test and before each data row. It undoes the German or Arabic
    // default that a locale test leaves behind; texts() and the other English expectations depend
    // on it.
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    void objects_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("stretch");
        // The object name serves both as row tag and as first value. Values are streamed in the
        // order of the addColumn calls above, and the two orders must stay the same.
        auto row = [](const char *n, const char *k, const char *l, int p, int s) {
            QTest::newRow(n) << n << k << l << p << s;
        };
        row("splitter", "QSplitter", "verticalLayout_4", 0, 0);
        row("horizontalLayout", "QHBoxLayout", "verticalLayout_3", 0, 0);
        row("tabWidget", "QTabWidget", "verticalLayout_3", 1, 0);
        row("progressBar", "QProgressBar", "verticalLayout_3", 2, 0);
        // Position is the index among all entries of the layout, not among the named ones.
        // horizontalLayout has rows for 0, 1, 3, 5 and 6; the gaps at 2 and 4 are covered by their
        // stretch in structure().
        row("label_2", "QLabel", "horizontalLayout", 0, 1);
        row("comboBox_language", "QLanguageComboBox", "horizontalLayout", 1, 1);
        row("label_ver", "QLabel", "horizontalLayout", 3, 1);
        row("label_support", "QLabel", "horizontalLayout", 5, 0);
        row("label_email", "QLabel", "horizontalLayout", 6, 1);
        row("label_ota_notice", "QLabel", "verticalLayout", 0, 0);
        row("horizontalLayout_9", "QHBoxLayout", "verticalLayout", 1, 1);
        row("horizontalLayout_11", "QHBoxLayout", "verticalLayout", 2, 1);
        row("pushButton_ota_start", "QPushButton", "verticalLayout", 3, 1000);
        row("horizontalLayout_6", "QHBoxLayout", "verticalLayout", 4, 1);
        row("label_7", "QLabel", "horizontalLayout_9", 0, 1);
        row("lineEdit_ota_port", "QPath", "horizontalLayout_9", 1, 1);
        row("label_8", "QLabel", "horizontalLayout_11", 0, 0);
        row("lineEdit_ota_gxf", "QPath", "horizontalLayout_11", 1, 0);
        row("label_4", "QLabel", "horizontalLayout_6", 0, 1);
        row("label_ota_url", "QLabel", "horizontalLayout_6", 1, 10);
        row("horizontalLayout_5", "QHBoxLayout", "verticalLayout_2", 0, 0);
        row("horizontalLayout_4", "QHBoxLayout", "verticalLayout_2", 1, 1);
        row("gridLayout", "QGridLayout", "verticalLayout_2", 2, 0);
        row("horizontalLayout_3", "QHBoxLayout", "verticalLayout_2", 3, 1000);
        row("label", "QLabel", "horizontalLayout_5", 0, 1);
        row("comboBox_port", "QComboBox", "horizontalLayout_5", 1, 2);
        row("label_portinfo", "QLabel", "horizontalLayout_5", 2, 10);
        row("label_6", "QLabel", "horizontalLayout_4", 0, 0);
        row("lineEdit", "QPath", "horizontalLayout_4", 1, 0);
        row("pushButton_upgrade", "QPushButton", "horizontalLayout_3", 0, 2);
        row("pushButton_stop", "QPushButton", "horizontalLayout_3", 1, 1);
    }

    void objects()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, layout);
        QFETCH(int, position);
        QFETCH(int, stretch);
        Widget w;
        QObject *obj = w.findChild<QObject *>(name);
        QVERIFY2(obj, qPrintable(name));
        // className() gives the exact class, so a plain QLineEdit where the table says QPath fails
        // here, although a QPath also passes as a QLineEdit in findChild.
        QCOMPARE(QString::fromLatin1(obj->metaObject()->className()), kind);
        QLayout *parent = parent_layout(&w, obj);
        QVERIFY2(parent, qPrintable(name));
        QCOMPARE(parent->objectName(), layout);
        QCOMPARE(index_in(parent, obj), position);
        // Stretch by a single index exists only on box layouts. For a parent of another kind the
        // stretch column is not compared.
        if (auto *box = qobject_cast<QBoxLayout *>(parent))
            QCOMPARE(box->stretch(position), stretch);
    }

    void structure()
    {
        Widget w;
        // Read before show(), so this is the size set during construction and not one negotiated
        // with the window system.
        QCOMPARE(w.size(), QSize(550, 493));
        QVERIFY(w.acceptDrops());
        QCOMPARE(w.font().family(), QString("Arial"));
        auto *splitter = find<QSplitter>(w, "splitter");
        QCOMPARE(splitter->orientation(), Qt::Vertical);
        QCOMPARE(splitter->widget(0)->objectName(), QString("layoutWidget"));
        QCOMPARE(splitter->widget(1)->objectName(), QString("plainTextEdit"));
        for (const char *name : {"verticalLayout_4", "verticalLayout", "verticalLayout_2"})
            QCOMPARE(find<QLayout>(w, name)->contentsMargins(), QMargins(11, 11, 11, 11));
        QCOMPARE(find<QLayout>(w, "verticalLayout_3")->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(find<QBoxLayout>(w, "horizontalLayout_9")->spacing(), 2);
        // Entries 2 and 4 have no row in objects_data(). With 1000 each against 4 for the listed
        // entries together (1+1+1+0+1), they take up nearly all spare width and keep the labels
        // apart.
        QCOMPARE(find<QBoxLayout>(w, "horizontalLayout")->stretch(2), 1000);
        QCOMPARE(find<QBoxLayout>(w, "horizontalLayout")->stretch(4), 1000);
        QCOMPARE(find<QBoxLayout>(w, "horizontalLayout_9")->stretch(2), 1000);

        auto *tabs = find<QTabWidget>(w, "tabWidget");
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(tabs->widget(0)->objectName(), QString("tab_ota"));
        QCOMPARE(tabs->widget(1)->objectName(), QString("tab_serial"));

        auto *grid = find<QGridLayout>(w, "gridLayout");
        // The QPoint is used as row and column, not as x and y: {2, 0} puts label_notice in row 2,
        // column 0. Swapping the pair would look up the wrong cell.
        const QList<QPair<const char *, QPoint>> cells = {
            {"pushButton_open_uart", {0, 0}}, {"pushButton_IAP_REQ", {0, 1}},
            {"pushButton_IAP_ERASE", {1, 1}}, {"pushButton_IAP_W_BLK", {1, 2}},
            {"label_notice", {2, 0}},         {"pushButton_IAP_BLK_CNT", {2, 1}},
            {"pushButton_IAP_R_BLK", {2, 2}}, {"pushButton_close_uart", {3, 0}},
            {"pushButton_IAP_END", {3, 1}}};
        // Nine entries in total, together with nine different names found below, means the grid
        // holds nothing beyond this list. A button added to the grid needs a cell here.
        QCOMPARE(grid->count(), cells.size());
        for (const auto &cell : cells) {
            QWidget *item = grid->itemAtPosition(cell.second.x(), cell.second.y())->widget();
            QCOMPARE(item->objectName(), QString::fromLatin1(cell.first));
        }

        auto *start = find<QPushButton>(w, "pushButton_ota_start");
        QCOMPARE(start->minimumSize(), QSize(64, 64));
        QCOMPARE(start->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(start->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(start->font().pointSize(), 14);
        QVERIFY(start->font().bold());
        // Only the height has a floor; a minimum width of 0 leaves the width to the layout.
        QCOMPARE(find<QPushButton>(w, "pushButton_stop")->minimumSize(), QSize(0, 64));
        QCOMPARE(find<QLanguageComboBox>(w, "comboBox_language")->minimumSize(), QSize(82, 0));
        // Five characters are just enough for 65535, the highest port number.
        QCOMPARE(find<QLineEdit>(w, "lineEdit_ota_port")->maxLength(), 5);
        QCOMPARE(find<QLabel>(w, "label_ota_notice")->font().pointSize(), 10);
        QCOMPARE(find<QLabel>(w, "label_ota_notice")->styleSheet(), QString("color: rgb(255, 0, 0);"));
        QCOMPARE(find<QLabel>(w, "label_ota_url")->styleSheet(), QString("color: rgb(255, 0, 0);"));
        // AlignTrailing has the same value as AlignRight in Qt, so this amounts to right-aligned
        // and vertically centred.
        QCOMPARE(find<QLabel>(w, "label_email")->alignment(),
                 Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        QVERIFY(find<QLabel>(w, "label_email")->textInteractionFlags() & Qt::TextSelectableByKeyboard);
        auto *bar = find<QProgressBar>(w, "progressBar");
        QCOMPARE(bar->value(), 0);
        QVERIFY(bar->isTextVisible());
        QCOMPARE(bar->alignment(), Qt::AlignCenter);
    }

    void port_field_shows_a_whole_port_number()
    {
        // Squeezed by its 1000-stretch neighbour, the field would shrink to its minimum and
        // show two digits of the port.
        Widget w;
        w.show();
        // Layouts give the field its real width only when the window is shown, so measuring
        // earlier would compare a provisional size.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto *port = w.findChild<QLineEdit *>("lineEdit_ota_port");
        // The 8 pixels come off the contents width before the comparison. If 65535 needed 40
        // pixels in this font, the contents would have to be at least 48 wide.
        QVERIFY(port->contentsRect().width() - 8 >= port->fontMetrics().horizontalAdvance("65535"));
    }

    void texts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("property");
        QTest::addColumn<QString>("text");
        auto row = [](const char *n, const char *p, const QString &t) {
            // The property is part of the tag because one object can have several rows, as
            // lineEdit_ota_gxf.placeholderText and lineEdit_ota_gxf.text show. The temporary byte
            // array lives until the end of the statement, and newRow copies the tag.
            QTest::newRow(QByteArray(n).append('.').append(p).constData()) << n << p << t;
        };
        row("Widget", "windowTitle", "Mirelo Upgrade Tool");
        row("label_2", "text", "Language");
        // The language tests below expect the same string twice more, so a version bump has to
        // change three places.
        row("label_ver", "text", "V3.3.3");
        row("label_support", "text", "Support:");
        row("label_email", "text", SUPPORT_EMAIL);
        row("label_ota_notice", "text", "First of all, Please close all firewall otherwise can't upgrade");
        row("label_7", "text", "HTTPS Port");
        row("lineEdit_ota_port", "text", "8070");
        row("label_8", "text", "Firmware");
        row("lineEdit_ota_gxf", "placeholderText", "Drag firmware to me");
        row("lineEdit_ota_gxf", "text", "");
        row("pushButton_ota_start", "text", "Start");
        row("label_4", "text", "Upgrade URL:");
        // The form's own text is an example address, not one of this host: nothing is
        // shown until the server listens.
        row("label_ota_url", "text", "");
        row("label", "text", "Serial Port");
        row("label_portinfo", "text", "");
        row("label_6", "text", "Firmware");
        row("lineEdit", "placeholderText", "Drag firmware to me");
        row("pushButton_close_uart", "text", "Close");
        row("label_notice", "text", "Must Re-Enter IAP");
        row("pushButton_IAP_W_BLK", "text", "Write firmware");
        row("pushButton_IAP_R_BLK", "text", "Read flash");
        row("pushButton_open_uart", "text", "Open");
        row("pushButton_IAP_END", "text", "Exit IAP");
        row("pushButton_IAP_ERASE", "text", "Erase flash");
        row("pushButton_IAP_BLK_CNT", "text", "flash blk cnt");
        row("pushButton_IAP_REQ", "text", "Enter IAP");
        row("pushButton_upgrade", "text", "Upgrade");
        row("pushButton_stop", "text", "Stop");
    }

    void texts()
    {
        QFETCH(QString, name);
        QFETCH(QString, property);
        QFETCH(QString, text);
        Widget w;
        // findChild looks only at descendants, so the window itself has to be picked by a separate
        // branch.
        QObject *obj = name == "Widget" ? &w : w.findChild<QObject *>(name);
        QVERIFY(obj);
        // Properties are read by name as strings. A name the object lacks also reads as an empty
        // string, so spell the property with care in rows that expect empty text.
        QCOMPARE(obj->property(property.toLatin1()).toString(), text);
    }

    void tab_titles()
    {
        Widget w;
        auto *tabs = w.findChild<QTabWidget *>("tabWidget");
        // Tab titles belong to the tab widget by index and are not a property of a page, so they
        // cannot be rows in texts_data().
        QCOMPARE(tabs->tabText(0), QString("OTA Upgrade"));
        QCOMPARE(tabs->tabText(1), QString("Serial Upgrade"));
    }

    void form_slots_bind_by_name()
    {
        // connectSlotsByName warns about every on_ slot that names no form object's signal.
        // The window connects exactly these by hand; any other warning is a form slot whose
        // name does not match its object, a typo that silently disables a button.
        const QStringList by_hand{
            "on_language_change(int)",
            "on_serial_opened(int)",
            "on_serial_step(SerialUpgrade::Step)",
            "on_serial_closed(bool)",
            "on_iap_blk_cnt_ack(int)",
            "on_iap_unknown_msg(QByteArray)",
            "on_erase_procent_timeout()",
            "on_gxf_path(QString)",
            "on_ota_gxf_path(QString)",
            "on_ota_message(QString)",
            "on_ota_session_started(sock_t,int)",
            "on_ota_procent(sock_t,int)",
            "on_ota_sessions_changed(int)",
        };
        g_warnings.clear();
        // Installed before the Widget exists, because the name matching runs while the window is
        // being constructed.
        g_previous = qInstallMessageHandler(collect);
        {
            Widget w;
        }
        // Restored before the checks: a failing QVERIFY2 returns at once and would otherwise leave
        // collect() installed for the later tests.
        qInstallMessageHandler(g_previous);
        const QString marker = "No matching signal for ";
        for (const QString &warning : qAsConst(g_warnings)) {
            // The part after the marker is the bare signature: a warning ending in "No matching
            // signal for on_gxf_path(QString)" yields on_gxf_path(QString). Warnings without the
            // marker are ignored.
            if (warning.contains(marker))
                QVERIFY2(by_hand.contains(warning.section(marker, 1)), qPrintable(warning));
        }
    }

    void language_change_keeps_version_and_resets_texts()
    {
        Widget w;
        auto *port = w.findChild<QLineEdit *>("lineEdit_ota_port");
        auto *gxf = w.findChild<QLineEdit *>("lineEdit_ota_gxf");
        auto *path = w.findChild<QLineEdit *>("lineEdit");
        auto *info = w.findChild<QLabel *>("label_portinfo");
        // The four values differ from what a new window shows, so the checks can tell a reset
        // field from a kept one. Port and port info go back to their initial texts, while both
        // firmware paths must survive.
        port->setText("9443");
        gxf->setText("/tmp/a.gxf");
        path->setText("/tmp/b.gxf");
        info->setText("USB serial");
        w.on_language_change(1);
        QCOMPARE(w.findChild<QLabel *>("label_ver")->text(), QString("V3.3.3"));
        QCOMPARE(w.findChild<QLabel *>("label_ota_url")->text(), QString());
        QCOMPARE(port->text(), QString("8070"));
        QCOMPARE(info->text(), QString());
        QCOMPARE(gxf->text(), QString("/tmp/a.gxf"));
        QCOMPARE(path->text(), QString("/tmp/b.gxf"));
        QCOMPARE(w.windowTitle(), QString::fromUtf8("Mirelo 升级工具"));
        auto *box = w.findChild<QComboBox *>("comboBox_language");
        // Still four entries after the switch, so refreshing the texts must not append the
        // language names a second time.
        QCOMPARE(box->count(), 4);
        QCOMPARE(box->currentIndex(), 1);
        QCOMPARE(box->itemText(1), QString::fromUtf8("简体中文"));
        // Goes back to English, index 0, since effects such as the layout direction belong to the
        // application and outlive w.
        w.on_language_change(0);
    }

    void german_system_starts_in_english()
    {
        // Replaces the locale from init() and has to come before the Widget, whose constructor
        // picks the starting language. German leads to index 0, the English entry.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        Widget w;
        QCOMPARE(w.findChild<QComboBox *>("comboBox_language")->currentIndex(), 0);
        QCOMPARE(w.windowTitle(), QString("Mirelo Upgrade Tool"));
        QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
    }

    void arabic_system_starts_right_to_left_and_english_restores()
    {
        QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::SaudiArabia));
        Widget w;
        auto *box = w.findChild<QComboBox *>("comboBox_language");
        QCOMPARE(box->currentIndex(), 2);
        QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
        // The widget has no direction of its own set here, so this confirms that the application's
        // direction reaches the window.
        QVERIFY(w.isRightToLeft());
        QCOMPARE(w.windowTitle(), QString::fromUtf8("أداة الترقية Mirelo"));
        QCOMPARE(w.findChild<QPushButton *>("pushButton_ota_start")->text(), QString::fromUtf8("بدء"));
        QCOMPARE(w.findChild<QLabel *>("label_ver")->text(), QString("V3.3.3"));

        // -1 is the index a combo box uses for no selection. It must leave direction, selected
        // entry and texts as they were.
        w.on_language_change(-1);
        QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
        QCOMPARE(box->currentIndex(), 2);
        QCOMPARE(w.windowTitle(), QString::fromUtf8("أداة الترقية Mirelo"));

        w.on_language_change(0);
        QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
        QVERIFY(!w.isRightToLeft());
        QCOMPARE(w.windowTitle(), QString("Mirelo Upgrade Tool"));
        QCOMPARE(w.findChild<QPushButton *>("pushButton_ota_start")->text(), QString("Start"));
    }

    void popup_pick_switches_once()
    {
        Widget w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto *box = w.findChild<QLanguageComboBox *>("comboBox_language");
        // The spy must exist before the popup is used, or an early emission would go uncounted.
        QSignalSpy spy(box, &QLanguageComboBox::do_language_change);
        box->setFocus();
        box->showPopup();
        // The keys are sent to the popup's list, so it has to be on screen first.
        QTRY_VERIFY(box->view()->isVisible());
        // Three steps down move the highlight from 0 to 3, and Return commits it. Moving the
        // highlight alone must not switch the language, hence a single signal carrying 3.
        QTest::keyClick(box->view(), Qt::Key_Down);
        QTest::keyClick(box->view(), Qt::Key_Down);
        QTest::keyClick(box->view(), Qt::Key_Down);
        QTest::keyClick(box->view(), Qt::Key_Return);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), 3);
        // Checked without waiting, so the switch has to be finished by the time the key event
        // returns.
        QCOMPARE(w.windowTitle(), QString("Strumento di aggiornamento Mirelo"));
        QCOMPARE(box->currentIndex(), 3);
        QCOMPARE(box->count(), 4);
        w.on_language_change(0);
    }

    void log_line_format()
    {
        // A fixed time makes the whole line predictable. Hour 18 shows the 24-hour clock, and 123
        // shows that milliseconds are kept.
        const QDateTime when(QDate(2026, 12, 14), QTime(18, 40, 0, 123));
        QCOMPARE(log_line(when, "SYS", "Warning Computer No Ethernet/WiFi Adapter!"),
                 QString("2026-12-14 18:40:00.123:SYS: Warning Computer No Ethernet/WiFi Adapter!"));
        // CTest runs this case and the next once more on an Arabic system (LC_ALL), whose
        // own digits must not reach the stamp; make sure that run really has them.
        if (qgetenv("LC_ALL").startsWith("ar_"))
            QVERIFY(QLocale::system().zeroDigit() != QLatin1Char('0'));
    }

    void log_message_appends_lines()
    {
        Widget w;
        auto *log = w.findChild<QPlainTextEdit *>("plainTextEdit");
        w.log_message("OTA", "first");
        w.log_message("Serial", "second");
        // Lines are taken from the end, so text logged earlier, for instance during construction,
        // does not disturb the test.
        const QStringList lines = log->toPlainText().split('\n');
        // The suffix adds two groups after the time stamp, source and message. \w+ matches single
        // words only, which is why the messages are one word long.
        const QRegularExpression re = stamped_log_line(":(\\w+): (\\w+)");
        const auto a = re.match(lines.at(lines.size() - 2));
        const auto b = re.match(lines.last());
        QVERIFY2(a.hasMatch(), qPrintable(lines.at(lines.size() - 2)));
        QVERIFY2(b.hasMatch(), qPrintable(lines.last()));
        QCOMPARE(a.captured(1) + a.captured(2), QString("OTAfirst"));
        QCOMPARE(b.captured(1) + b.captured(2), QString("Serialsecond"));
    }
};

// Creates the QApplication that widgets need before running the tests. The moc include after it is
// required because a class with Q_OBJECT is defined in a source file.
QTEST_MAIN(TestWidget)
#include "tst_widget.moc"
