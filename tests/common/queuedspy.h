// Watching a QObject that lives in another thread, as the serial worker does.
#pragma once

#include <QList>
#include <QObject>
#include <QVariant>
#include <QtTest>

// QSignalSpy records in the thread that emits, while the test reads in its own. This spy
// has every emission delivered queued into the thread it lives in, so it is recorded and
// read in one thread, in the order emitted. Each entry holds the signal's arguments.
class QueuedSpy : public QObject, public QList<QList<QVariant>>
{
public:
    template <typename Sender, typename... Args>
    QueuedSpy(const Sender *sender, void (Sender::*signal)(Args...))
    {
        connect(
            sender, signal, this,
            [this](Args... args) { append(QList<QVariant>{QVariant::fromValue(args)...}); },
            Qt::QueuedConnection);
    }

    // True when a further emission arrives within `timeout_ms`; events are processed
    // meanwhile, as QSignalSpy::wait does.
    bool wait(int timeout_ms)
    {
        const int before = size();
        return QTest::qWaitFor([&] { return size() > before; }, timeout_ms);
    }
};

// The first argument of every recorded emission, as int: the answers of result signals.
// Takes a QSignalSpy as well.
inline QList<int> ints(const QList<QList<QVariant>> &calls)
{
    QList<int> out;
    for (const QList<QVariant> &args : calls)
        out.append(args.at(0).toInt());
    return out;
}
