/*
 * Counts sessions in total and per peer key under one lock; a successful enter needs one leave
 * with the same key.
 */
#include "ota_admission.h"

#include "platform.h"

void OtaAdmission::set_caps(int max_sessions, int max_per_address)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_max = max_sessions;
    m_max_per_address = max_per_address;
}

QByteArray OtaAdmission::address_key(int fd)
{
    unsigned char address[16];
    const int len = socket_peer_address(fd, address);
    return QByteArray(reinterpret_cast<const char *>(address), len == 16 ? 8 : len);
}

bool OtaAdmission::enter(const QByteArray &key)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // value() gives 0 for an unknown peer without adding it, so a refusal leaves no entry.
    const int from_peer = m_per_address.value(key);
    if (m_count >= m_max || from_peer >= m_max_per_address)
        return false;
    m_per_address.insert(key, from_peer + 1);
    ++m_count;
    return true;
}

void OtaAdmission::leave(const QByteArray &key)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_per_address.find(key);
    if (it == m_per_address.end())
        return;
    --m_count;
    // An entry goes at zero, so the table holds only peers that still have a place.
    if (--*it == 0)
        m_per_address.erase(it);
}
