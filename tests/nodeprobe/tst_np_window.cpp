// nodeprobe's window as built from its form: object tree, layout settings, texts, version
// label, language changes and start-up languages, and the result-log line.
#include "formcheck.h"
#include "nptest.h"

#include "qlanguagecombobox.h"
#include "spstandin.h"
#include "udpgxdevice.h"

#include <QAbstractItemView>
#include <QBoxLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>

using namespace nptest;

using formcheck::index_in;
using formcheck::parent_layout;

namespace {


// A window on a host without adapters: nothing here joins the machine's networks.
Widget *window()
{
    // Only the adapter list is replaced, by one that is always empty; every other member keeps its
    // default. The caller owns the returned window, and the cases here hold it in a unique_ptr so
    // that an early return from a failed check still deletes it.
    HostSources none;
    none.interfaces = [] { return QList<NetIface>(); };
    return new Widget(none);
}

// Calls the slot by name through the meta-object, on the same thread, so the switch has finished
// when this returns. QVERIFY proves only that the slot was found and called. On failure it leaves
// this helper, not the calling case, which runs on to its own checks.
void switch_language(Widget &w, int index)
{
    QVERIFY(QMetaObject::invokeMethod(&w, "on_language_change", Q_ARG(int, index)));
}

} // namespace

// QtTest runs the private slots in the order they are declared and calls a case once per row of
// its _data function. The cases build their own windows but share one process, so the default
// locale, the chosen language and the layout direction carry over from one to the next unless they
// are put back.
class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first case, so both settings are in place when the first window is
    // built.
    void initTestCase()
    {
        gxsim::enterPrivateLoopback(); // as root: the window's socket stays off the machine's network
        gxsim::spSetPortList({});
    }

    // Runs before each case and each data row. Some cases set another default locale, and a failed
    // check returns before any restoring at their end. This resets only the locale; cases that
    // change language go back to index 0 themselves.
    void init() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }

    // Each row gives an object, its exact class, the layout that holds it and its index there.
    // Spacers count as items: horizontalLayout_4 has spacers at 1 and 3, so its three child rows
    // stand at 0, 2 and 4.
    void objects_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<int>("position");
        // The object name doubles as the row's tag, so a failure report names the object
        // concerned.
        auto row = [](const char *n, const char *k, const char *l, int p) {
            QTest::newRow(n) << n << k << l << p;
        };
        row("horizontalLayout_4", "QHBoxLayout", "verticalLayout_3", 0);
        row("splitter", "QSplitter", "verticalLayout_3", 1);
        row("horizontalLayout", "QHBoxLayout", "horizontalLayout_4", 0);
        row("horizontalLayout_2", "QHBoxLayout", "horizontalLayout_4", 2);
        row("horizontalLayout_3", "QHBoxLayout", "horizontalLayout_4", 4);
        row("label_2", "QLabel", "horizontalLayout", 0);
        row("comboBox_language", "QLanguageComboBox", "horizontalLayout", 1);
        row("label_21", "QLabel", "horizontalLayout_2", 0);
        row("label_ver", "QLabel", "horizontalLayout_2", 1);
        row("label_18", "QLabel", "horizontalLayout_3", 0);
        row("label_email", "QLabel", "horizontalLayout_3", 1);
        row("label_9", "QLabel", "verticalLayout", 0);
        row("comboBox_device", "QComboBox", "verticalLayout", 1);
        row("pushButton_search", "QPushButton", "verticalLayout", 2);
        row("listWidget_device", "QListWidget", "verticalLayout", 3);
        row("tabWidget", "QTabWidget", "verticalLayout_2", 0);
        row("plainTextEdit_result", "QPlainTextEdit", "verticalLayout_2", 1);
        row("groupBox_info", "QGroupBox", "verticalLayout_4", 0);
        row("horizontalLayout_8", "QHBoxLayout", "verticalLayout_4", 1);
        row("horizontalLayout_5", "QHBoxLayout", "verticalLayout_4", 2);
        row("groupBox_eth", "QGroupBox", "horizontalLayout_8", 0);
        // The buttons have spacers before, between and after them, which puts them at 1 and 3
        // rather than 0 and 1.
        row("pushButton_r_param", "QPushButton", "horizontalLayout_5", 1);
        row("pushButton_w_param", "QPushButton", "horizontalLayout_5", 3);
    }

    void objects()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, layout);
        QFETCH(int, position);
        std::unique_ptr<Widget> w(window());
        // The search is recursive and asks for QObject because the rows name layouts as well as
        // widgets.
        QObject *obj = w->findChild<QObject *>(name);
        QVERIFY2(obj, qPrintable(name));
        // className gives the most derived class with a meta-object, so a plain QComboBox in place
        // of QLanguageComboBox fails here, where a cast to the base class would let it pass.
        QCOMPARE(QString::fromLatin1(obj->metaObject()->className()), kind);
        QLayout *parent = parent_layout(w.get(), obj);
        QVERIFY2(parent, qPrintable(name));
        QCOMPARE(parent->objectName(), layout);
        QCOMPARE(index_in(parent, obj), position);
    }

    // Covers what the row table in objects_data cannot express: sizes, margins, stretch, spacers,
    // size policies and the cells of the two grids.
    void structure()
    {
        std::unique_ptr<Widget> w(window());
        QCOMPARE(w->size(), QSize(643, 522));
        QCOMPARE(w->objectName(), QString("Widget"));
        auto *splitter = w->findChild<QSplitter *>("splitter");
        QCOMPARE(splitter->orientation(), Qt::Horizontal);
        // A splitter takes widgets, not layouts, so each pane is a container widget. Index 0 is
        // the device pane and index 1 the log pane; the right-to-left cases rely on this order.
        QCOMPARE(splitter->widget(0)->objectName(), QString("layoutWidget"));
        QCOMPARE(splitter->widget(1)->objectName(), QString("layoutWidget1"));
        const QStringList form_layouts{"verticalLayout_3",   "horizontalLayout_4", "horizontalLayout",
                                       "horizontalLayout_2", "horizontalLayout_3", "verticalLayout",
                                       "verticalLayout_2",   "verticalLayout_4",   "gridLayout_5",
                                       "horizontalLayout_8", "gridLayout_3",       "horizontalLayout_5"};
        // A layout without a spacing of its own takes one from its parent or the style, so an
        // unset value could differ between platforms. For a grid, spacing() returns -1 when the
        // horizontal and vertical values differ, so a 6 there covers both.
        for (const QString &n : form_layouts) {
            QLayout *l = w->findChild<QLayout *>(n);
            QVERIFY2(l, qPrintable(n));
            QCOMPARE(l->spacing(), 6);
        }
        for (const char *n : {"verticalLayout_3", "verticalLayout_4", "gridLayout_5", "gridLayout_3"})
            QCOMPARE(w->findChild<QLayout *>(n)->contentsMargins(), QMargins(11, 11, 11, 11));
        // The pane layouts add no margin of their own. Anything above 0 would come on top of the
        // window's 11 pixels and break the exact gaps that panes_keep_the_margins measures.
        for (const char *n : {"verticalLayout", "verticalLayout_2"})
            QCOMPARE(w->findChild<QLayout *>(n)->contentsMargins(), QMargins(0, 0, 0, 0));
        // Item 0 is the tab widget and item 1 the log. The factors 10 and 5 share the height two
        // to one between them, as far as their size limits allow.
        auto *right = w->findChild<QBoxLayout *>("verticalLayout_2");
        QCOMPARE(right->stretch(0), 10);
        QCOMPARE(right->stretch(1), 5);
        auto *top = w->findChild<QBoxLayout *>("horizontalLayout_4");
        // The count includes the spacers: three child rows plus two gaps. spacerItem() is null for
        // an item that holds a widget or a layout, so the next check also proves what kind of item
        // sits at 1 and 3.
        QCOMPARE(top->count(), 5);
        QVERIFY(top->itemAt(1)->spacerItem() && top->itemAt(3)->spacerItem());
        QVERIFY(top->itemAt(1)->spacerItem()->expandingDirections() & Qt::Horizontal);
        auto *buttons = w->findChild<QBoxLayout *>("horizontalLayout_5");
        QCOMPARE(buttons->count(), 5);
        for (int i : {0, 2, 4})
            QVERIFY(buttons->itemAt(i)->spacerItem());
        // Three content items come first and a vertically expanding spacer last, so spare height
        // on the page gathers below the content instead of stretching it.
        auto *page = w->findChild<QBoxLayout *>("verticalLayout_4");
        QCOMPARE(page->count(), 4);
        QVERIFY(page->itemAt(3)->spacerItem()->expandingDirections() & Qt::Vertical);

        // The button's height is fixed while the list expands, so extra height in the device
        // column goes to the list.
        auto *search = w->findChild<QPushButton *>("pushButton_search");
        QCOMPARE(search->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
        QCOMPARE(search->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        auto *list = w->findChild<QListWidget *>("listWidget_device");
        QCOMPARE(list->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
        QCOMPARE(list->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

        auto *tabs = w->findChild<QTabWidget *>("tabWidget");
        QCOMPARE(tabs->count(), 1);
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(tabs->widget(0)->objectName(), QString("tab_config"));
        QCOMPARE(tabs->tabText(0), QString("IP"));

        // The cell names are listed row by row, four to a row, with each caption directly before
        // its value or field.
        const QList<QPair<const char *, QList<const char *>>> grids{
            {"gridLayout_5",
             {"label_factory_status_3", "label_model", "label_factory_status_11", "label_hw_ver",
              "label_factory_status_9", "label_sn", "label_factory_status_10", "label_sw_ver"}},
            {"gridLayout_3",
             {"label_f_status_5", "lineEdit_ip", "label_f_status_6", "lineEdit_netmask", "label_f_status_7",
              "lineEdit_gateway", "label_f_status_8", "lineEdit_dns"}}};
        for (const auto &grid : grids) {
            auto *g = w->findChild<QGridLayout *>(grid.first);
            // With exactly eight items and all eight cells checked by name below, no further item
            // can be in the grid.
            QCOMPARE(g->count(), 8);
            for (int i = 0; i < 8; ++i) {
                // The flat index becomes row i / 4 and column i % 4. For i = 5 that is row 1,
                // column 1, which is label_sn in the first grid and lineEdit_netmask in the
                // second.
                QWidget *cell = g->itemAtPosition(i / 4, i % 4)->widget();
                QCOMPARE(cell->objectName(), QString(grid.second.at(i)));
                // The cast is null for the line edits, so the flags are checked on labels alone.
                // These flags let the user select a label's text with the mouse.
                if (auto *label = qobject_cast<QLabel *>(cell))
                    QCOMPARE(
                        label->textInteractionFlags(),
                        Qt::TextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse));
            }
        }
        QCOMPARE(w->findChild<QGroupBox *>("groupBox_info")->layout()->objectName(), QString("gridLayout_5"));
        QCOMPARE(w->findChild<QGroupBox *>("groupBox_eth")->layout()->objectName(), QString("gridLayout_3"));
        auto *email = w->findChild<QLabel *>("label_email");
        // With this property set the label opens a clicked link itself instead of emitting
        // linkActivated. It needs the LinksAccessibleByMouse flag checked next, or a click would
        // not reach the link.
        QVERIFY(email->openExternalLinks());
        QCOMPARE(email->textInteractionFlags(),
                 Qt::TextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse));
    }

    // These are the English texts, which the window shows because init sets an English default
    // locale before each row.
    void texts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        auto row = [](const char *n, const QString &t) { QTest::newRow(n) << n << t; };
        row("label_2", "Language");
        row("label_21", "Version");
        row("label_ver", "V2.4");
        row("label_18", "Support:");
        row("label_email", SUPPORT_EMAIL);
        row("label_9", "1 Select the right network card.\n2 Close Firewall!");
        row("pushButton_search", "Search Device");
        row("label_factory_status_3", "model");
        row("label_factory_status_11", "hw_ver");
        row("label_factory_status_9", "sn");
        row("label_factory_status_10", "sw_ver");
        // The four value labels start empty. language_change_resets_panels fills them and expects
        // a switch to bring them back to this state.
        row("label_model", "");
        row("label_sw_ver", "");
        row("label_sn", "");
        row("label_hw_ver", "");
        row("label_f_status_5", "IP");
        row("label_f_status_6", "Netmask");
        row("label_f_status_7", "Gateway");
        row("label_f_status_8", "DNS");
        // These four defaults are also what a language switch must restore over anything typed
        // into the fields.
        row("lineEdit_ip", "192.168.1.100");
        row("lineEdit_netmask", "255.255.255.0");
        row("lineEdit_gateway", "192.168.1.1");
        row("lineEdit_dns", "192.168.1.1");
        row("pushButton_r_param", "Read IP");
        row("pushButton_w_param", "Write IP");
    }

    void texts()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        std::unique_ptr<Widget> w(window());
        // The qualified name is needed: QFETCH declares a local variable called text, which hides
        // the helper of the same name.
        QCOMPARE(nptest::text(*w, name.toLatin1().constData()), text);
        QCOMPARE(w->windowTitle(), QString("Mirelo nodeprobe tool"));
        QCOMPARE(w->findChild<QGroupBox *>("groupBox_info")->title(), QString("Info"));
        QCOMPARE(w->findChild<QGroupBox *>("groupBox_eth")->title(), QString("Ethernet Static IP"));
    }

    void address_fields_show_whole_addresses()
    {
        // In the grid beside their labels the fields shrank below one address and showed
        // "92.168.1.100" for 192.168.1.100.
        std::unique_ptr<Widget> w(window());
        // The window must be shown first, since the fields have their real widths only once the
        // layouts have been applied.
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        for (const char *name : {"lineEdit_ip", "lineEdit_netmask", "lineEdit_gateway", "lineEdit_dns"}) {
            // Measured in the field's own font, so the check holds for whatever font the platform
            // picks. Eight pixels of the inner width are held back: if the longest address
            // measures 105 pixels, the field needs at least 113 inside its frame.
            auto *field = w->findChild<QLineEdit *>(name);
            QVERIFY2(field->contentsRect().width() - 8 >=
                         field->fontMetrics().horizontalAdvance("255.255.255.255"),
                     name);
        }
    }

    void form_slots_bind_by_name()
    {
        // A form slot whose name does not match its object is silently never called; Qt
        // only warns. The language slot, which the constructor connects itself, warns by
        // design.
        MessageCapture capture;
        // The capture has to exist before the window does, because Qt prints these warnings while
        // the form is being set up in the constructor.
        std::unique_ptr<Widget> w(window());
        for (const QString &line : capture.lines()) {
            if (!line.contains("No matching signal for on_"))
                continue;
            // Only the language slot may appear here. Its name has the on_object_signal shape, so
            // Qt tries to match it, but no object of the form bears that name.
            QVERIFY2(line.endsWith("on_language_change(int)"), qPrintable(line));
        }
    }

    void language_change_resets_panels()
    {
        std::unique_ptr<Widget> w(window());
        // Placeholder values go in first; otherwise the labels would be empty and the fields at
        // their defaults anyway, and the checks after the switch would prove nothing.
        for (const char *n : {"label_model", "label_sn", "label_sw_ver", "label_hw_ver"})
            w->findChild<QLabel *>(n)->setText("shown");
        for (const char *n : {"lineEdit_ip", "lineEdit_netmask", "lineEdit_gateway", "lineEdit_dns"})
            w->findChild<QLineEdit *>(n)->setText("10.9.9.9");
        auto *box = w->findChild<QLanguageComboBox *>("comboBox_language");
        QSignalSpy spy(box, &QLanguageComboBox::do_language_change);
        switch_language(*w, 10);
        // A switch made from code moves the box to the new entry without emitting the signal that
        // stands for a user's pick.
        QCOMPARE(spy.count(), 0);
        QCOMPARE(box->currentIndex(), 10);
        // Still 13 entries, indexes 0 to 12, so the refill replaces the old entries rather than
        // adding to them. Entry 1 keeps its name in its own script although the window is now
        // German.
        QCOMPARE(box->count(), 13);
        QCOMPARE(box->itemText(1), QString::fromUtf8("简体中文"));
        QCOMPARE(text(*w, "label_ver"), QString("V2.4"));
        QCOMPARE(text(*w, "pushButton_search"), QString::fromUtf8("Gerät suchen"));
        QCOMPARE(w->windowTitle(), QString::fromUtf8("Mirelo nodeprobe-Werkzeug"));
        for (const char *n : {"label_model", "label_sn", "label_sw_ver", "label_hw_ver"})
            QCOMPARE(text(*w, n), QString());
        QCOMPARE(text(*w, "lineEdit_ip"), QString("192.168.1.100"));
        QCOMPARE(text(*w, "lineEdit_netmask"), QString("255.255.255.0"));
        QCOMPARE(text(*w, "lineEdit_gateway"), QString("192.168.1.1"));
        QCOMPARE(text(*w, "lineEdit_dns"), QString("192.168.1.1"));
        // -1 is the index a combo box uses for no selection. It must be ignored, leaving German in
        // place.
        switch_language(*w, -1);
        QCOMPARE(box->currentIndex(), 10);
        // Back to English, both to check the return path and because the language outlives this
        // window and would reach the next case.
        switch_language(*w, 0);
        QCOMPARE(text(*w, "pushButton_search"), QString("Search Device"));
    }

    // A pick in the box's popup reaches the window once, as the user makes it: the
    // window switches, and its refill of the box is not taken for a second pick.
    void popup_pick_switches_once()
    {
        std::unique_ptr<Widget> w(window());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        auto *box = w->findChild<QLanguageComboBox *>("comboBox_language");
        // The spy is attached before the popup opens, so a second signal caused by the refill
        // would be counted as well.
        QSignalSpy spy(box, &QLanguageComboBox::do_language_change);
        box->setFocus();
        box->showPopup();
        QTRY_VERIFY(box->view()->isVisible());
        // The English start puts the popup's current row at 0, so three presses of Down lead to
        // row 3; Return then commits it.
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(box->view(), Qt::Key_Down);
        QTest::keyClick(box->view(), Qt::Key_Return);
        QTRY_VERIFY(!box->view()->isVisible());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), 3);
        // Index 3 is Portuguese, the same text that every_language_is_built_in_data lists third.
        QCOMPARE(text(*w, "pushButton_search"), QString("Procurar dispositivo"));
        QCOMPARE(text(*w, "label_ver"), QString("V2.4"));
        QCOMPARE(box->currentIndex(), 3);
        QCOMPARE(box->count(), 13);
        switch_language(*w, 0);
    }

    // Index 0 is English, the language each case starts from, so the rows cover 1 to 12. The array
    // starts at 0, hence i - 1: index 10 takes texts[9], "Gerät suchen". Indexes 2 and 9, Arabic
    // and Urdu, are the right-to-left ones. A new language needs a text here, a higher loop bound
    // and the new count in the checks for 13.
    void every_language_is_built_in_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("search");
        QTest::addColumn<Qt::LayoutDirection>("direction");
        const char *const texts[] = {
            "搜索设备",           "البحث عن الأجهزة", "Procurar dispositivo",   "デバイス検索",
            "Buscar dispositivo", "Поиск устройств",  "Rechercher un appareil", "डिवाइस खोजें",
            "ڈیوائس تلاش کریں",   "Gerät suchen",     "Cerca dispositivo",      "ডিভাইস খুঁজুন"};
        for (int i = 1; i <= 12; ++i)
            QTest::newRow(qPrintable(QString::number(i)))
                << i << QString::fromUtf8(texts[i - 1])
                << (i == 2 || i == 9 ? Qt::RightToLeft : Qt::LeftToRight);
    }

    void every_language_is_built_in()
    {
        QFETCH(int, index);
        QFETCH(QString, search);
        QFETCH(Qt::LayoutDirection, direction);
        std::unique_ptr<Widget> w(window());
        switch_language(*w, index);
        QCOMPARE(text(*w, "pushButton_search"), search);
        // The direction belongs to the application, not to this window, so it stays in force after
        // the window is gone unless it is switched back.
        QCOMPARE(QApplication::layoutDirection(), direction);
        // The log speaks the language too.
        clear_log(*w);
        // With no adapters and no device, a read request logs a single message. Its English
        // wording is "no device", so any other text shows that a translation was used; the wording
        // itself is not checked.
        click(*w, "pushButton_r_param");
        const QStringList logged = log_messages(*w);
        QCOMPARE(logged.size(), 1);
        QVERIFY(logged.at(0) != "no device");
        switch_language(*w, 0);
        QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
    }

    void german_system_starts_in_german()
    {
        // The locale must be set before the window is built, since the start-up language is chosen
        // during construction. No switch_language call comes before the checks, so the German
        // texts can only come from that choice.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        std::unique_ptr<Widget> w(window());
        QCOMPARE(w->findChild<QComboBox *>("comboBox_language")->currentIndex(), 10);
        QCOMPARE(text(*w, "label_f_status_6"), QString("Netzmaske"));
        QCOMPARE(text(*w, "label_ver"), QString("V2.4"));
        QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
        switch_language(*w, 0);
    }

    void urdu_system_starts_right_to_left()
    {
        QLocale::setDefault(QLocale(QLocale::Urdu, QLocale::Pakistan));
        std::unique_ptr<Widget> w(window());
        QCOMPARE(w->findChild<QComboBox *>("comboBox_language")->currentIndex(), 9);
        QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
        // The window has to take over the application's direction; a direction set on the widget
        // itself could keep it from mirroring.
        QVERIFY(w->isRightToLeft());
        QCOMPARE(text(*w, "pushButton_w_param"), QString::fromUtf8("IP لکھیں"));
        // The whole form mirrors: the device pane sits on the right of the log pane.
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        auto *splitter = w->findChild<QSplitter *>("splitter");
        // Mirroring changes where the panes are drawn, not their indexes: widget(0) is still the
        // device pane but now has the larger x.
        QVERIFY(splitter->widget(0)->geometry().x() > splitter->widget(1)->geometry().x());
        switch_language(*w, 0);
        QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
        // The new geometry may arrive only with later layout events, so this check is retried
        // while events are processed.
        QTRY_VERIFY(splitter->widget(0)->geometry().x() < splitter->widget(1)->geometry().x());
    }

    // The window's 11-pixel margins hold in both directions: no pane hangs past the
    // splitter (mirrored layouts once lost the device column's right border that way).
    void panes_keep_the_margins_data()
    {
        QTest::addColumn<QLocale>("system");
        QTest::addColumn<int>("index"); // language switched to after start, -1 none
        // The rows reach each direction by different routes: by switching after an English start,
        // or by starting on an Arabic system. The last row starts mirrored and returns to index 0,
        // which differs from -1, where no switch is made at all.
        const QLocale english(QLocale::English, QLocale::UnitedStates);
        QTest::newRow("English") << english << -1;
        QTest::newRow("German") << english << 10;
        QTest::newRow("Arabic") << english << 2;
        QTest::newRow("Urdu") << english << 9;
        QTest::newRow("Arabic system") << QLocale(QLocale::Arabic, QLocale::SaudiArabia) << -1;
        QTest::newRow("Arabic, back to English") << QLocale(QLocale::Arabic, QLocale::SaudiArabia) << 0;
    }

    void panes_keep_the_margins()
    {
        QFETCH(QLocale, system);
        QFETCH(int, index);
        QLocale::setDefault(system);
        std::unique_ptr<Widget> w(window());
        if (index >= 0)
            switch_language(*w, index);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const int margin = 11;
        // At the form's size of 643 by 522 this is 621 by 500 starting at 11,11, so x runs from 11
        // to 631.
        const QRect inside = w->rect().marginsRemoved(QMargins(margin, margin, margin, margin));
        // The widgets sit several parents deep, and geometry() would be relative to the direct
        // parent. Mapping the corner to the window makes the rectangles comparable with the inner
        // one.
        auto where = [&](const char *name) {
            QWidget *c = w->findChild<QWidget *>(name);
            return QRect(c->mapTo(w.get(), QPoint(0, 0)), c->size());
        };
        for (const char *name : {"label_9", "comboBox_device", "pushButton_search", "listWidget_device",
                                 "tabWidget", "plainTextEdit_result"}) {
            const QRect r = where(name);
            // contains() accepts a rectangle that touches the edge, so a widget flush with the
            // margin passes and one a single pixel over fails. The message gives both rectangles.
            QVERIFY2(inside.contains(r), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5 leaves %6,%7 %8x%9")
                                                        .arg(name)
                                                        .arg(r.x())
                                                        .arg(r.y())
                                                        .arg(r.width())
                                                        .arg(r.height())
                                                        .arg(inside.x())
                                                        .arg(inside.y())
                                                        .arg(inside.width())
                                                        .arg(inside.height())));
        }
        // The device column meets the margin on its own side, the log pane the one on the
        // other (mirrored, the splitter keeps one pixel of its width to itself).
        const bool mirrored = w->isRightToLeft();
        const QRect list = where("listWidget_device");
        const QRect log = where("plainTextEdit_result");
        // QRect::right() is x + width - 1, but both operands use it, so a flush edge gives 0. With
        // x from 11 to 631, the list must start at 11, or end at 631 when mirrored.
        QCOMPARE(mirrored ? inside.right() - list.right() : list.left() - inside.left(), 0);
        // The gap is counted inwards, so a negative value means the log pane sticks out past the
        // margin. Mirrored, a log pane starting at 12 gives 1 and still passes; unmirrored, the
        // gap must be exactly 0.
        const int far_gap = mirrored ? log.left() - inside.left() : inside.right() - log.right();
        QVERIFY2(far_gap >= 0 && far_gap <= (mirrored ? 1 : 0), qPrintable(QString::number(far_gap)));
        // Also needed for index -1, because the Arabic system row never switches and would leave
        // the application right-to-left. With index 0 the switch has already been made.
        if (index != 0)
            switch_language(*w, 0);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void result_line_format()
    {
        // A fixed time makes the whole line predictable. The zero minute-second part and the
        // three-digit milliseconds show the padding, and hour 18 shows the 24-hour form.
        const QDateTime when(QDate(2026, 12, 14), QTime(18, 40, 0, 123));
        QCOMPARE(result_line(when, "no device"), QString("2026:12:14-18:40:00.123 no device"));
        QCOMPARE(nodeprobe_version(), QString("V2.4"));
        // CTest runs this case once more on an Arabic system (LC_ALL), whose own digits
        // must not reach the stamp.
        QCOMPARE(result_line(when, "x"), QString("2026:12:14-18:40:00.123 x"));
    }
};

// Supplies main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file rather than a header.
QTEST_MAIN(TestWindow)
#include "tst_np_window.moc"
