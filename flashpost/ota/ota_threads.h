// The OTA engine's session threads.
#pragma once

#include <QThread>

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

// Runs each job (one session) on a thread of its own, at once, however many run: a session
// that waits for its device must never hold another one back. A thread whose job is done
// waits a while for the next one, so a busy server starts no thread per connection; one
// that stays idle ends.
//
// The threads run no event loop, and have no event dispatcher (Qt would otherwise give each
// one, and with a thousand sessions at once those alone would take some 20 MiB): nothing
// may be delivered to an object living in one. The sessions live in the engine's thread
// and only emit from here.
class OtaSessionThreads
{
public:
    OtaSessionThreads(uint stack_size, int idle_ms);
    // Waits for the running jobs, then ends every thread.
    ~OtaSessionThreads();

    // Runs `job` on a thread of its own. `after`, when given, runs on that thread once the
    // job has returned and the thread is ready for the next one (with the pool's lock held:
    // it must not call back into the pool); whoever counts running sessions by it never
    // sees more threads than sessions. False when no thread could be started (the system's
    // task or memory limit): neither function has run, nor ever will.
    bool start(std::function<void()> job, std::function<void()> after = nullptr);
    // Returns once no job runs.
    void wait_for_done();
    // Threads that exist now: running a job or waiting for one.
    int thread_count() const;

    // Starts a worker's thread: QThread::start, which only warns when the system refuses a
    // thread. Replaceable so that tests can make a start fail without exhausting a limit
    // that root is exempt from. Returns whether the thread runs.
    using ThreadStarter = std::function<bool(QThread &)>;
    void set_thread_starter(ThreadStarter starter);

private:
    class Worker;

    void reap_locked();

    const uint m_stack_size;
    const int m_idle_ms;
    mutable std::mutex m_lock;
    std::condition_variable m_done;
    std::list<Worker *> m_workers; // every worker not yet deleted (owned)
    // Workers waiting for a job; a job only ever goes to one of these. The last to finish
    // is the first to get the next job, so the others can run out their idle time.
    std::vector<Worker *> m_idle;
    std::vector<Worker *> m_ended; // have left their loop, to be waited for and deleted
    int m_busy = 0;
    ThreadStarter m_start_thread;
};
