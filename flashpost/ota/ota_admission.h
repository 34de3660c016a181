// The OTA server's caps on sessions at once: in all, and from one peer address.
#pragma once

#include <QByteArray>
#include <QHash>

#include <mutex>

// Places for sessions. The accepting thread takes one per connection before the connection
// costs anything else; a session's thread gives it back once the descriptor is closed, so
// the caps bound descriptors and threads alike. Thread-safe.
class OtaAdmission
{
public:
    void set_caps(int max_sessions, int max_per_address);

    // The key a peer is counted under: its IPv4 address, or the /64 network of an IPv6
    // address (one host's own share of a network, which it may fill with addresses of its
    // choosing). Empty when the peer cannot be told, which is counted as one more peer.
    static QByteArray address_key(int fd);

    // Takes a place for a peer; false, taking none, when either cap is reached.
    bool enter(const QByteArray &key);
    void leave(const QByteArray &key);

private:
    mutable std::mutex m_lock;
    int m_max = 1;
    int m_max_per_address = 1;
    int m_count = 0;
    QHash<QByteArray, int> m_per_address; // only peers with a session
};
