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

// QThread::start only warns when pthread_create fails and leaves the thread neither
// running nor finished. A worker cannot have finished yet either: it waits for its next
// job before it ends.
bool start_thread(QThread &thread)
{
    thread.start();
    return thread.isRunning() || thread.isFinished();
}

} // namespace

class OtaSessionThreads::Worker : public QThread
{
public:
    Worker(OtaSessionThreads &owner, std::function<void()> job, std::function<void()> after)
        : m_owner(owner), m_job(std::move(job)), m_after(std::move(after))
    {
        setEventDispatcher(new NoEventLoop);
        setStackSize(owner.m_stack_size);
    }

    // With the owner's lock held, for a worker just taken from the idle list.
    void give(std::function<void()> job, std::function<void()> after)
    {
        m_job = std::move(job);
        m_after = std::move(after);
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
            if (m_ending) {
                run_after();
                break;
            }
            m_owner.m_idle.push_back(this);
            run_after();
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
    void run_after()
    {
        if (!m_after)
            return;
        std::function<void()> after = std::move(m_after);
        m_after = nullptr;
        after();
    }

    OtaSessionThreads &m_owner;
    std::function<void()> m_job;
    std::function<void()> m_after;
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

bool OtaSessionThreads::start(std::function<void()> job, std::function<void()> after)
{
    std::lock_guard<std::mutex> hold(m_lock);
    reap_locked();
    ++m_busy;
    if (!m_idle.empty()) {
        Worker *w = m_idle.back();
        m_idle.pop_back();
        w->give(std::move(job), std::move(after));
        return true;
    }
    auto *w = new Worker(*this, std::move(job), std::move(after));
    if (!(m_start_thread ? m_start_thread(*w) : start_thread(*w))) {
        // Never ran: nothing of it is waited for, and its job goes with it. A thread that
        // never ran does not delete its event dispatcher, which keeps the thread's data alive
        // in turn; both would leak.
        --m_busy;
        if (m_busy == 0)
            m_done.notify_all();
        delete w->eventDispatcher();
        delete w;
        return false;
    }
    m_workers.push_back(w);
    return true;
}

void OtaSessionThreads::set_thread_starter(ThreadStarter starter)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_start_thread = std::move(starter);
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
