// A queue for the costly step of the sessions' TLS handshakes.
#pragma once

#include <QDeadlineTimer>

#include <condition_variable>
#include <deque>
#include <mutex>

class OtaSessionControl;

// The first handshake step of a session (the key exchange and the signature) is nearly all
// of a connection's processor time. Hundreds of sessions starting at once would all run it
// at the same time: each then holds its handshake buffers for as long as all of them take,
// and the processors switch between them instead of finishing any. Through this gate only
// as many run it at once as there are turns; the others wait in arrival order, holding
// nothing but their connection.
class OtaHandshakeGate
{
public:
    explicit OtaHandshakeGate(int turns);

    // Waits for a turn, in arrival order. False, without a turn, when the deadline passes
    // or the session is ended first.
    bool acquire(const OtaSessionControl &control, const QDeadlineTimer &deadline);
    // Hands the turn to the longest waiting session, or keeps it for the next one.
    void release();
    // Sessions waiting for a turn now.
    int waiting() const;

private:
    struct Waiter {
        std::condition_variable woken;
        bool admitted = false;
    };

    mutable std::mutex m_lock;
    int m_free;
    std::deque<Waiter *> m_waiting;
};
