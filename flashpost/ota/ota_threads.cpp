#include "ota_threads.h"

#include <QAbstractEventDispatcher>

#include <openssl/crypto.h>

#include <chrono>

namespace {

// An event dispatcher for threads that never run an event loop: it costs nothing, where a
// real one keeps a main context, a wake-up descriptor and their buffers per thread.
class NoEventLoop : public QAbstractEventDispatcher
{
public:
    bool processEvents(QEventLoop::ProcessEventsFlags) override { return false; }
    bool hasPendingEvents() override { return false; }
    void registerSocketNotifier(QSocketNotifier *) override {}
    void unregisterSocketNotifier(QSocketNotifier *) override {}
    void registerTimer(int, int, Qt::TimerType, QObject *) override {}
    bool unregisterTimer(int) override { return false; }
    bool unregisterTimers(QObject *) override { return false; }
    QList<TimerInfo> registeredTimers(QObject *) const override { return {}; }
    int remainingTime(int) override { return -1; }
    void wakeUp() override {}
    void interrupt() override {}
    void flush() override {}
};

} // namespace

class OtaSessionThreads::Worker : public QThread
{
public:
    Worker(OtaSessionThreads &owner, std::function<void()> job) : m_owner(owner), m_job(std::move(job))
    {
        setEventDispatcher(new NoEventLoop);
        setStackSize(owner.m_stack_size);
    }

    // With the owner's lock held: a worker waiting for a job takes this one. One that runs
    // a job or has one handed to it takes none; a job never waits for another.
    bool take(std::function<void()> &job)
    {
        if (m_running || m_job || m_ending)
            return false;
        m_job = std::move(job);
        m_wake.notify_one();
        return true;
    }

    void end() // with the owner's lock held
    {
        m_ending = true;
        m_wake.notify_one();
    }

    bool ended() const { return m_ended; } // with the owner's lock held

protected:
    void run() override
    {
        std::unique_lock<std::mutex> hold(m_owner.m_lock);
        for (;;) {
            if (m_job) {
                std::function<void()> job = std::move(m_job);
                m_job = nullptr;
                m_running = true;
                hold.unlock();
                job();
                job = nullptr;
                hold.lock();
                m_running = false;
                if (--m_owner.m_busy == 0)
                    m_owner.m_done.notify_all();
                continue;
            }
            if (m_ending)
                break;
            if (!m_wake.wait_for(hold, std::chrono::milliseconds(m_owner.m_idle_ms),
                                 [this] { return m_job || m_ending; }))
                break;
        }
        m_ending = true;
        m_ended = true;
        hold.unlock();
        // OpenSSL would free this thread's state only in the thread's exit handlers, which
        // run after wait() has returned; freed here, it is gone before.
        OPENSSL_thread_stop();
    }

private:
    OtaSessionThreads &m_owner;
    std::function<void()> m_job;
    std::condition_variable m_wake;
    bool m_running = false;
    bool m_ending = false;
    bool m_ended = false;
};

OtaSessionThreads::OtaSessionThreads(uint stack_size, int idle_ms)
    : m_stack_size(stack_size), m_idle_ms(idle_ms)
{}

OtaSessionThreads::~OtaSessionThreads()
{
    wait_for_done();
    std::unique_lock<std::mutex> hold(m_lock);
    for (Worker *w : m_workers)
        w->end();
    const std::list<Worker *> workers = std::move(m_workers);
    m_workers.clear();
    hold.unlock();
    for (Worker *w : workers) {
        w->wait();
        delete w;
    }
}

void OtaSessionThreads::start(std::function<void()> job)
{
    std::lock_guard<std::mutex> hold(m_lock);
    reap_locked();
    ++m_busy;
    for (Worker *w : m_workers)
        if (w->take(job))
            return;
    auto *w = new Worker(*this, std::move(job));
    m_workers.push_back(w);
    w->start();
}

void OtaSessionThreads::wait_for_done()
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_done.wait(hold, [this] { return m_busy == 0; });
    reap_locked();
}

int OtaSessionThreads::thread_count() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    int n = 0;
    for (const Worker *w : m_workers)
        n += !w->ended();
    return n;
}

void OtaSessionThreads::reap_locked()
{
    // An ended worker has left its loop and only returns from run(); the wait is short.
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if ((*it)->ended()) {
            (*it)->wait();
            delete *it;
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}
