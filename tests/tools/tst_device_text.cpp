// Text a device chose, as gxtool shows it on a terminal and writes it into JSON: the bytes
// and code points that a terminal acts on are replaced, everything else kept byte for byte.
#include "device_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <string>

class TestDeviceText : public QObject
{
    Q_OBJECT

private slots:
    void shown_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("shown");
        const auto row = [](const char *name, const QByteArray &text, const QByteArray &shown) {
            QTest::newRow(name) << text << shown;
        };
        row("plain", "GX0042 /dev/ttyUSB0", "GX0042 /dev/ttyUSB0");
        row("empty", "", "");
        row("clear screen", "GX\x1b[2J", "GX\\x1b[2J");
        row("window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07");
        row("bell, carriage return, line feed, tab", "a\ab\rc\nd\te", "a\\x07b\\x0dc\\x0ad\\x09e");
        row("a NUL inside", QByteArray("a\0b", 3), "a\\x00b");
        row("DEL", "Corp\x7f", "Corp\\x7f");
        row("C1 control (CSI)",
            "x\xc2\x9b"
            "2J",
            "x\\u009b2J");
        row("last C1 control", "\xc2\x9f", "\\u009f");
        row("right-to-left override",
            "GX\xe2\x80\xae"
            "24",
            "GX\\u202e24");
        row("embeddings, isolates and marks",
            "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9"
            "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
            "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c");
        row("line and paragraph separators",
            "a\xe2\x80\xa8"
            "b\xe2\x80\xa9",
            "a\\u2028b\\u2029");
        row("Chinese", "\xe8\xae\xbe\xe5\xa4\x87 1", "\xe8\xae\xbe\xe5\xa4\x87 1");
        row("Arabic with a zero-width non-joiner",
            "\xd8\xac\xd9\x87\xd8\xa7\xd8\xb2\xe2\x80\x8c\xd9\x87\xd8\xa7",
            "\xd8\xac\xd9\x87\xd8\xa7\xd8\xb2\xe2\x80\x8c\xd9\x87\xd8\xa7");
        row("no-break space and Latin letters",
            "Caf\xc3\xa9\xc2\xa0"
            "2",
            "Caf\xc3\xa9\xc2\xa0"
            "2");
        row("four-byte character", "\xf0\x9f\x94\x8c", "\xf0\x9f\x94\x8c");
        row("byte that is never UTF-8",
            "a\xff"
            "b",
            "a\\xffb");
        row("stray continuation byte", "\x80x", "\\x80x");
        row("sequence cut short at the end", "ab\xe8\xae", "ab\\xe8\\xae");
        row("sequence broken by ASCII",
            "\xe8"
            "A",
            "\\xe8A");
        row("overlong slash", "\xc0\xaf", "\\xc0\\xaf");
        row("surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80");
        row("beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80");
        row("a backslash stays", "COM\\1", "COM\\1");
    }

    void shown()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, shown);
        const std::string out = shown_device_text(std::string(text.constData(), size_t(text.size())));
        QCOMPARE(QByteArray::fromStdString(out), shown);
    }

    // JSON keeps the exact name for a script: each replaced code point becomes an escape that
    // a JSON reader turns back into it.
    void json_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("ASCII controls") << QString::fromUtf8("GX\x1b[2J\a\r\n");
        QTest::newRow("DEL and C1") << QString::fromUtf8("a\x7f"
                                                         "b\xc2\x9b"
                                                         "c");
        QTest::newRow("override and isolates") << QString::fromUtf8("GX\xe2\x80\xae"
                                                                    "24\xe2\x81\xa6");
        QTest::newRow("separators") << QString::fromUtf8("a\xe2\x80\xa8"
                                                         "b\xe2\x80\xa9");
        QTest::newRow("Chinese and Arabic") << QString::fromUtf8("\xe8\xae\xbe\xe5\xa4\x87 \xd8\xac\xd9\x87");
    }

    void json()
    {
        QFETCH(QString, name);
        const QByteArray written = QJsonDocument(QJsonArray{name, QStringLiteral("plain")}).toJson();
        const QByteArray safe = QByteArray::fromStdString(terminal_safe_json(written.toStdString()));
        for (const char c : safe)
            QVERIFY2((uchar(c) >= 0x20 && uchar(c) != 0x7f) || c == '\n', safe.constData());
        for (const char *hazard :
             {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x80\xa8", "\xe2\x80\xa9"})
            QVERIFY2(!safe.contains(hazard), safe.constData());
        QJsonParseError error{};
        const QJsonDocument back = QJsonDocument::fromJson(safe, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(back.array(), (QJsonArray{name, QStringLiteral("plain")}));
        // What needs no escape is left as the writer wrote it.
        if (name.startsWith(QChar(0x8bbe)))
            QCOMPARE(safe, written);
    }

    // A byte that is not UTF-8 has no JSON form: it becomes U+FFFD, as a JSON reader would
    // make of it, and the rest stays readable.
    void json_invalid_bytes()
    {
        const std::string safe = terminal_safe_json("[\"a\xff"
                                                    "b\xe8\"]");
        QCOMPARE(QByteArray::fromStdString(safe), QByteArray("[\"a\\ufffdb\\ufffd\"]"));
        QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(safe)).array().at(0).toString(),
                 QString::fromUtf8("a\xef\xbf\xbd"
                                   "b\xef\xbf\xbd"));
    }
};

QTEST_GUILESS_MAIN(TestDeviceText)
#include "tst_device_text.moc"
