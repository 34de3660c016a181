// Language tables and the start-up, switching and naming routines of both programs.
#include "languages.h"
#include "widget.h"

#include <QApplication>
#include <QTranslator>
#include <QtTest>

// Checks the two language tables and the functions that pick and switch a language by row index.
// The index ties them together: names follow row order, language_initial returns a row for the
// default locale, and language_switch takes one. Default locale, layout direction and installed
// translators belong to the whole application, so the tests that use them set the locale first and
// remove their translator at the end.
class TestLanguages : public QObject
{
    Q_OBJECT

    static QString start_text() { return QCoreApplication::translate("Widget", "Start"); }

private slots:
    // Registers the compiled-in translation files, which is needed when they are linked from a
    // static library; without it the ":/" paths might not be found.
    void initTestCase() { Q_INIT_RESOURCE(flashpost_translations); }

    void names()
    {
        QCOMPARE(language_names(flashpost_languages),
                 QStringList({"English", "简体中文", "العربية", "italiana"}));
        QCOMPARE(language_names(nodeprobe_languages),
                 QStringList({"English", "简体中文", "العربية", "Português", "日本語", "Espanol", "русский",
                              "Le français", "हिन्दी", "اردو", "Deutsch", "italiana", "বাংলা ভাষারb"}));
    }

    void right_to_left_rows()
    {
        for (const LanguageTable *table : {&flashpost_languages, &nodeprobe_languages}) {
            for (int i = 0; i < table->count; ++i) {
                const QLocale::Language l = table->rows[i].language;
                // Arabic and Urdu are the only rows expected to run right to left; a new row in
                // another such script must be added here.
                const bool rtl = l == QLocale::Arabic || l == QLocale::Urdu;
                QCOMPARE(table->rows[i].direction, rtl ? Qt::RightToLeft : Qt::LeftToRight);
            }
        }
    }

    void initial_language_data()
    {
        QTest::addColumn<bool>("nodeprobe");
        QTest::addColumn<int>("language");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("rtl");
        // German has no row in this table, so row 0, English, is the fallback; the other table has
        // it at 10.
        QTest::newRow("flashpost german") << false << int(QLocale::German) << 0 << false;
        QTest::newRow("nodeprobe german") << true << int(QLocale::German) << 10 << false;
        QTest::newRow("nodeprobe urdu") << true << int(QLocale::Urdu) << 9 << true;
        QTest::newRow("flashpost urdu") << false << int(QLocale::Urdu) << 0 << false;
        QTest::newRow("flashpost arabic") << false << int(QLocale::Arabic) << 2 << true;
        QTest::newRow("flashpost italian") << false << int(QLocale::Italian) << 3 << false;
        QTest::newRow("nodeprobe bengali") << true << int(QLocale::Bengali) << 12 << false;
        QTest::newRow("flashpost chinese") << false << int(QLocale::Chinese) << 1 << false;
    }

    void initial_language()
    {
        QFETCH(bool, nodeprobe);
        QFETCH(int, language);
        QFETCH(int, index);
        QFETCH(bool, rtl);
        // language_initial is given no language, so the default locale is how this row's choice
        // reaches it.
        QLocale::setDefault(QLocale(QLocale::Language(language)));
        QTranslator translator;
        QCOMPARE(language_initial(&translator, nodeprobe ? nodeprobe_languages : flashpost_languages), index);
        QCOMPARE(QApplication::layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
        QCoreApplication::removeTranslator(&translator);
    }

    void switching_ignores_indexes_outside_the_table()
    {
        QLocale::setDefault(QLocale(QLocale::English));
        QTranslator translator;
        language_initial(&translator, flashpost_languages);
        QCOMPARE(start_text(), QString("Start"));
        language_switch(&translator, 2, flashpost_languages);
        QCOMPARE(start_text(), QString::fromUtf8("بدء"));
        // The table has rows 0 to 3, so 4 is the first index past the end. Each bad index must
        // leave both text and direction as the switch to Arabic set them.
        for (int bad : {-1, 4, 1000}) {
            language_switch(&translator, bad, flashpost_languages);
            QCOMPARE(start_text(), QString::fromUtf8("بدء"));
            QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
        }
        // English has no file: the stale Arabic entries must not survive the switch.
        language_switch(&translator, 0, flashpost_languages);
        QCOMPARE(start_text(), QString("Start"));
        QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
        QCoreApplication::removeTranslator(&translator);
    }

    void every_flashpost_translation_is_embedded()
    {
        // Three files for four rows, as English uses the source texts.
        for (const char *lang : {"zh_cn", "ar_sa", "it_it"}) {
            QTranslator translator;
            QVERIFY2(translator.load(QString(":/ts_mirelo/%1.qm").arg(lang)), lang);
            QVERIFY(!translator.isEmpty());
        }
    }
};

QTEST_MAIN(TestLanguages)
#include "tst_languages.moc"
