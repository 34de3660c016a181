// Qt's debug and warning output, kept for checks on trace lines, from any thread.
#pragma once

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// While it lives, every message is recorded with its logging category; debug lines stop
// here, the rest goes on to the handler before (the test log). One at a time.
class MessageCapture
{
public:
    struct Line {
        QString category;
        QString text;
    };

    MessageCapture()
    {
        clear();
        previous() = qInstallMessageHandler(&MessageCapture::handler);
    }
    ~MessageCapture() { qInstallMessageHandler(previous()); }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    // The texts logged under `category` that start with `prefix`.
    QStringList lines(const char *category, const QString &prefix = QString()) const
    {
        QMutexLocker lock(&mutex());
        QStringList out;
        for (const Line &line : qAsConst(store()))
            if (line.category == QLatin1String(category) && line.text.startsWith(prefix))
                out.append(line.text);
        return out;
    }

    // Every text, whatever its category.
    QStringList lines() const
    {
        QMutexLocker lock(&mutex());
        QStringList out;
        for (const Line &line : qAsConst(store()))
            out.append(line.text);
        return out;
    }

    void clear()
    {
        QMutexLocker lock(&mutex());
        store().clear();
    }

private:
    static QList<Line> &store()
    {
        static QList<Line> lines;
        return lines;
    }
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        const QString category = QString::fromLatin1(context.category ? context.category : "");
        {
            QMutexLocker lock(&mutex());
            store().append({category, message});
        }
        if (type != QtDebugMsg && previous())
            previous()(type, context, message);
    }
};
