// The handshake gate: turns in arrival order, none lost when a waiter gives up.
#include "ota_gate.h"
#include "qotaclient.h"

#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

class TestOtaGate : public QObject
{
    Q_OBJECT

private:
    // Starts a thread that waits for a turn (up to `limit_ms`), records its name when it
    // has one, holds it for a moment and gives it back. Returns once it waits.
    std::thread waiter(OtaHandshakeGate &gate, const OtaSessionControl &control, int limit_ms, char name,
                       std::vector<char> &order, std::mutex &lock, std::atomic<int> &refused)
    {
        const int before = gate.waiting();
        std::thread t([&gate, &control, limit_ms, name, &order, &lock, &refused] {
            if (!gate.acquire(control, QDeadlineTimer(limit_ms))) {
                ++refused;
                return;
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                order.push_back(name);
            }
            QThread::msleep(5);
            gate.release();
        });
        [&] { QTRY_COMPARE(gate.waiting(), before + 1); }();
        return t;
    }

private slots:
    void turns_in_arrival_order_and_none_lost()
    {
        OtaHandshakeGate gate(1);
        OtaSessionControl control;
        QVERIFY(gate.acquire(control, QDeadlineTimer(0)));

        std::vector<char> order;
        std::mutex lock;
        std::atomic<int> refused{0};
        OtaSessionControl a, x, b, c;
        std::vector<std::thread> threads;
        threads.push_back(waiter(gate, a, 60000, 'a', order, lock, refused));
        threads.push_back(waiter(gate, x, 60000, 'x', order, lock, refused));
        threads.push_back(waiter(gate, b, 60000, 'b', order, lock, refused));
        threads.push_back(waiter(gate, c, 60000, 'c', order, lock, refused));
        // One in the middle of the queue is ended: its place must not swallow the turn.
        x.interrupt();
        QTRY_COMPARE(refused.load(), 1);
        QCOMPARE(gate.waiting(), 3);

        gate.release();
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(QByteArray(order.data(), int(order.size())), QByteArray("abc"));
        // The one turn is free again, and only one.
        QVERIFY(gate.acquire(control, QDeadlineTimer(0)));
        QVERIFY(!gate.acquire(control, QDeadlineTimer(0)));
    }

    void several_turns_run_at_once()
    {
        OtaHandshakeGate gate(2);
        OtaSessionControl control;
        QVERIFY(gate.acquire(control, QDeadlineTimer(0)));
        QVERIFY(gate.acquire(control, QDeadlineTimer(0)));
        QVERIFY(!gate.acquire(control, QDeadlineTimer(0)));
        // A waiter whose time runs out leaves the queue without a turn.
        QVERIFY(!gate.acquire(control, QDeadlineTimer(50)));
        QCOMPARE(gate.waiting(), 0);
        gate.release();
        QVERIFY(gate.acquire(control, QDeadlineTimer(0)));
    }

    // Ending a session (the window closing) must free it from the queue at once, not
    // after its handshake time has run out.
    void an_ended_session_stops_waiting()
    {
        OtaHandshakeGate gate(1);
        OtaSessionControl holder, ended;
        QVERIFY(gate.acquire(holder, QDeadlineTimer(0)));
        std::atomic<int> result{-1};
        std::thread t([&] { result = gate.acquire(ended, QDeadlineTimer(60000)) ? 1 : 0; });
        QTRY_COMPARE(gate.waiting(), 1);
        ended.interrupt();
        QTRY_COMPARE_WITH_TIMEOUT(result.load(), 0, 2000);
        t.join();
        QCOMPARE(gate.waiting(), 0);
        gate.release();
        QVERIFY(gate.acquire(holder, QDeadlineTimer(0)));
    }
};

QTEST_GUILESS_MAIN(TestOtaGate)
#include "tst_ota_gate.moc"
