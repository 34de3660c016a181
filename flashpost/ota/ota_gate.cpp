/*
 * Shares a fixed number of turns among threads under one mutex. acquire takes a free turn or
 * queues a Waiter on its own stack, and release passes its turn straight to the front Waiter, so
 * m_free rises only while nobody is queued.
 */
#include "ota_gate.h"

#include "qotaclient.h"

#include <algorithm>
#include <chrono>

namespace {

// A waiting session looks this often whether it has been ended: ending a session does not
// know which gate it waits at.
constexpr std::chrono::milliseconds end_check(50);

} // namespace

OtaHandshakeGate::OtaHandshakeGate(int turns) : m_free(std::max(turns, 1)) {}

bool OtaHandshakeGate::acquire(const OtaSessionControl &control, const QDeadlineTimer &deadline)
{
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_free > 0 && m_waiting.empty()) {
        --m_free;
        return true;
    }
    Waiter me;
    m_waiting.push_back(&me);
    while (!me.admitted) {
        const qint64 left = deadline.remainingTime();
        if (left == 0 || control.interrupted())
            break;
        auto slice = end_check;
        // A deadline that never expires gives -1 here, so only the 50 ms slice applies.
        if (left > 0)
            slice = std::min(slice, std::chrono::milliseconds(left));
        me.woken.wait_for(hold, slice);
    }
    if (me.admitted)
        return true;
    // Still queued, as the lock is held; it must go before `me` leaves the stack, or release would
    // write to a dead Waiter.
    m_waiting.erase(std::find(m_waiting.begin(), m_waiting.end(), &me));
    return false;
}

void OtaHandshakeGate::release()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_waiting.empty()) {
        ++m_free;
        return;
    }
    Waiter *next = m_waiting.front();
    m_waiting.pop_front();
    next->admitted = true;
    next->woken.notify_one();
}

int OtaHandshakeGate::waiting() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return int(m_waiting.size());
}
