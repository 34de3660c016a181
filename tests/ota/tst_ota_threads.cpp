// The session threads: every job runs at once on a thread of its own, idle threads are
// reused and end after their idle time, and waiting for the jobs waits for all of them.
#include "ota_threads.h"

#include <QtTest>

#include <atomic>
#include <mutex>
#include <set>

class TestOtaThreads : public QObject
{
    Q_OBJECT

private slots:
    // A job whose session waits for its device must never hold another one back, also
    // when the threads are being reused.
    void no_job_waits_for_another()
    {
        OtaSessionThreads threads(256 * 1024, 60000);
        std::atomic<bool> release{false};
        std::atomic<int> started{0};
        std::mutex lock;
        std::set<QThread *> seen;
        auto blocking = [&] {
            {
                std::lock_guard<std::mutex> hold(lock);
                seen.insert(QThread::currentThread());
            }
            ++started;
            while (!release)
                QThread::msleep(2);
        };
        for (int round = 0; round < 3; ++round) {
            release = false;
            started = 0;
            for (int i = 0; i < 5; ++i)
                threads.start(blocking);
            // All five run at the same time, each on its own thread.
            QTRY_COMPARE(started.load(), 5);
            release = true;
            threads.wait_for_done();
        }
        // Later rounds ran on the threads of the first.
        QCOMPARE(int(seen.size()), 5);
        QCOMPARE(threads.thread_count(), 5);
    }

    void idle_threads_end()
    {
        OtaSessionThreads threads(256 * 1024, 100);
        std::atomic<int> ran{0};
        for (int i = 0; i < 3; ++i)
            threads.start([&] { ++ran; });
        threads.wait_for_done();
        QCOMPARE(ran.load(), 3);
        QTRY_COMPARE(threads.thread_count(), 0);
        // And new ones come when needed.
        threads.start([&] { ++ran; });
        threads.wait_for_done();
        QCOMPARE(ran.load(), 4);
    }
};

QTEST_GUILESS_MAIN(TestOtaThreads)
#include "tst_ota_threads.moc"
