#include "ota_threads.h"

#include <QAbstractEventDispatcher>

#include <openssl/crypto.h>

#include <algorithm>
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

    // With the owner's lock held, for a worker just taken from the idle list.
    void give(std::function<void()> job)
    {
        m_job = std::move(job);
        m_wake.notify_one();
    }

    void end() // with the owner's lock held
    {
        m_ending = true;
        m_wake.notify_one();
    }

protected:
    void run() override
    {
        std::unique_lock<std::mutex> hold(m_owner.m_lock);
        while (m_job) {
            std::function<void()> job = std::move(m_job);
            m_job = nullptr;
            hold.unlock();
            job();
            job = nullptr;
            hold.lock();
            if (--m_owner.m_busy == 0)
                m_owner.m_done.notify_all();
            if (m_ending)
                break;
            m_owner.m_idle.push_back(this);
            m_wake.wait_for(hold, std::chrono::milliseconds(m_owner.m_idle_ms),
                            [this] { return m_job || m_ending; });
            // Given a job, the worker has already been taken off the idle list.
            if (!m_job)
                m_owner.m_idle.erase(std::find(m_owner.m_idle.begin(), m_owner.m_idle.end(), this));
        }
        m_owner.m_ended.push_back(this);
        hold.unlock();
        // OpenSSL would free this thread's state only in the thread's exit handlers, which
        // run after wait() has returned; freed here, it is gone before.
        OPENSSL_thread_stop();
    }

private:
    OtaSessionThreads &m_owner;
    std::function<void()> m_job;
    std::condition_variable m_wake;
    bool m_ending = false;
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
    if (!m_idle.empty()) {
        Worker *w = m_idle.back();
        m_idle.pop_back();
        w->give(std::move(job));
        return;
    }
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
    return int(m_workers.size() - m_ended.size());
}

void OtaSessionThreads::reap_locked()
{
    // An ended worker has left its loop and only returns from run(); the wait is short.
    for (Worker *w : m_ended) {
        w->wait();
        m_workers.remove(w);
        delete w;
    }
    m_ended.clear();
}
