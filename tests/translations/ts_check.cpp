// ts_check <allow-list> <file.ts>...: exit 1 when a message is unfinished, empty, or a copy
// of its English source that the allow-list does not explain.
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <QXmlStreamReader>

#include <cstdio>

// Loads the allow-list into a set, then streams the .ts files one after another, pairing a
// translation with the source text read last before it. Bad messages go to stderr and add to one
// failure count that spans the files. Wrong usage, or a .ts file that cannot be opened or parsed,
// ends the run at once with 2 and leaves later files unchecked.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The program name counts too, so 3 means the list and at least one .ts file.
    if (args.size() < 3) {
        fprintf(stderr, "usage: ts_check <allow-list> <file.ts>...\n");
        return 2;
    }
    QSet<QString> allowed;
    QFile list(args.at(1));
    // If the list cannot be opened the set stays empty, and no copy is excused.
    if (list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&list);
        in.setCodec("UTF-8");
        while (!in.atEnd()) {
            const QString line = in.readLine().trimmed();
            if (!line.isEmpty() && !line.startsWith('#'))
                allowed << line;
        }
    }
    // A text with a word in it must change; numbers and version strings need not.
    const QRegularExpression word("[A-Za-z]{2,}");
    int failures = 0;
    for (int i = 2; i < args.size(); ++i) {
        QFile file(args.at(i));
        if (!file.open(QIODevice::ReadOnly)) {
            fprintf(stderr, "%s: cannot open\n", qPrintable(args.at(i)));
            return 2;
        }
        QXmlStreamReader xml(&file);
        QString language, source;
        int messages = 0;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement)
                continue;
            if (xml.name() == QLatin1String("TS")) {
                // Only the part before the underscore is kept: de_DE becomes de, so an allow-list
                // line reads "de Name".
                language = xml.attributes().value("language").toString().section('_', 0, 0);
            } else if (xml.name() == QLatin1String("source")) {
                source = xml.readElementText();
            } else if (xml.name() == QLatin1String("translation")) {
                ++messages;
                const QString type = xml.attributes().value("type").toString();
                const QString text = xml.readElementText();
                QString problem;
                if (type == "unfinished" || type == "vanished" || type == "obsolete")
                    problem = type;
                else if (text.trimmed().isEmpty())
                    problem = "empty";
                else if (text == source && source.contains(word) &&
                         !allowed.contains(language + ' ' + source))
                    problem = "copied from the English source";
                // Vanished and obsolete entries got a problem above only to skip the text checks;
                // they are not failures.
                if (!problem.isEmpty() && type != "vanished" && type != "obsolete") {
                    ++failures;
                    fprintf(stderr, "%s: \"%s\": %s\n", qPrintable(args.at(i)), qPrintable(source),
                            qPrintable(problem));
                }
            }
        }
        // atEnd() is also true after a parse error, so a broken file leaves the loop like a
        // finished one.
        if (xml.hasError()) {
            fprintf(stderr, "%s: %s\n", qPrintable(args.at(i)), qPrintable(xml.errorString()));
            return 2;
        }
        // Without this, a file with nothing to check would pass.
        if (messages == 0) {
            fprintf(stderr, "%s: no messages\n", qPrintable(args.at(i)));
            ++failures;
        }
    }
    // The count itself could wrap to 0 as an exit status: POSIX keeps 8 bits, so 256 would look
    // like success.
    return failures ? 1 : 0;
}
