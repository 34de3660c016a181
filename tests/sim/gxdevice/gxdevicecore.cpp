/*
 * Plays a device in memory: it answers requests from a parameter block, an info block and a relay
 * state, with faults a test can switch on. requestLength tells from the first bytes how long a
 * request is; answer records the request, applies it and returns the reply as bursts, each with a
 * delay. One mutex guards the state, the knobs and the request log, so a test may use them from
 * another thread.
 */
#include "gxdevicecore.h"

#include <algorithm>
#include <cstring>

namespace gxsim {

void putLe32(uint8_t *p, uint32_t v)
{
    // Low byte first on any host: 0xC0A80132 is stored as 32 01 A8 C0.
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

GxDeviceCore::GxDeviceCore()
{
    // A plausible device: serial 1001, versions, model 7, 192.168.1.50/24 via .1, DNS .1.
    const uint32_t words[8] = {1001,       0x00010203, 0x00000102, 7,
                               0xC0A80132, 0xFFFFFF00, 0xC0A80101, 0xC0A80101};
    for (int i = 0; i < 8; ++i)
        putLe32(m_param + 4 * i, words[i]);
    for (int i = 0; i < 18; ++i)
        m_info[i] = uint8_t(0x10 + i);
}

// Returns 0 while too few bytes have come to tell the length; FF needs four, since its fourth byte
// decides.
size_t GxDeviceCore::requestLength(const uint8_t *p, size_t have)
{
    if (have < 1)
        return 0;
    switch (p[0]) {
    case 0x04: return 18;
    case 0xFF:
        if (have < 4)
            return 0;
        switch (p[3]) { // the relay operation decides what follows
        case 1: return 8;
        case 2: return 9;
        case 3: return 7;
        default: return 6;
        }
    default: return 2;
    }
}

std::vector<Burst> GxDeviceCore::answer(const Bytes &request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(request);
    if (request.empty())
        return {};
    const uint8_t cmd = request[0];
    // A negative command applies the knobs to every request; otherwise the other commands get the
    // normal answer.
    const bool faulty = m_knobs.command < 0 || m_knobs.command == cmd;
    const uint8_t status = faulty ? uint8_t(m_knobs.status) : 0;

    Bytes out{cmd, uint8_t(status ^ 0xAA)};
    switch (cmd) {
    case 0x02: out.insert(out.end(), m_info, m_info + 18); break;
    case 0x03: out.insert(out.end(), m_param, m_param + 32); break;
    case 0x04:
        // Request bytes 2 to 17 replace block bytes 16 to 31, so the first four words stay. A
        // short request or a nonzero status changes nothing.
        if (request.size() >= 18 && status == 0)
            std::memcpy(m_param + 16, request.data() + 2, 16);
        break;
    case 0xFF:
        if (request.size() >= 6) {
            if (request[3] == 1 && request.size() >= 8)
                m_relayState = request[7];
            out.push_back(request[2]);
            out.push_back(request[3]);
            out.push_back(m_relayState);
        }
        break;
    default: break;
    }
    if (!faulty)
        return {Burst{0, out}};

    // The request is already recorded and applied here, so a silent device still changes its
    // state.
    if (m_knobs.silent)
        return {};
    if (!m_knobs.raw.empty())
        out = m_knobs.raw;
    // Cutting comes before padding: a 34-byte reply with truncateTo 10 and extraBytes 3 leaves as
    // 13 bytes.
    if (m_knobs.truncateTo >= 0 && size_t(m_knobs.truncateTo) < out.size())
        out.resize(size_t(m_knobs.truncateTo));
    out.insert(out.end(), size_t(std::max(0, m_knobs.extraBytes)), uint8_t(0x5A));
    if (out.empty())
        return {};
    // A split at or past the end leaves one burst, so neither half is ever empty.
    if (m_knobs.splitAt > 0 && size_t(m_knobs.splitAt) < out.size()) {
        Burst first{0, Bytes(out.begin(), out.begin() + m_knobs.splitAt)};
        Burst second{m_knobs.splitDelayMs, Bytes(out.begin() + m_knobs.splitAt, out.end())};
        return {first, second};
    }
    return {Burst{0, out}};
}

void GxDeviceCore::setKnobs(const Knobs &k)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_knobs = k;
}

Knobs GxDeviceCore::knobs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_knobs;
}

std::vector<Bytes> GxDeviceCore::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void GxDeviceCore::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

void GxDeviceCore::setParam(const uint8_t block[32])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memcpy(m_param, block, 32);
}

// Copies under the lock, so the caller never sees a half-applied write.
void GxDeviceCore::param(uint8_t block[32]) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memcpy(block, m_param, 32);
}

void GxDeviceCore::setInfo(const uint8_t info[18])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::memcpy(m_info, info, 18);
}

} // namespace gxsim
