// The command-frame side of a simulated device: decides what a device answers to each
// request of the device access library, with knobs for the faults the library must
// survive. The transports around it (pty, UDP, HID stand-in) only move bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace gxsim {

using Bytes = std::vector<uint8_t>;

// One piece of an answer, sent after `delayMs` of quiet.
struct Burst {
    int delayMs = 0;
    Bytes bytes;
};

// Faults. Each applies to the commands selected by `command` (-1: every command), so a
// test can let the greeting through and break only the call it looks at.
struct Knobs {
    int command = -1;     // command code the faults below apply to, -1 for all
    bool silent = false;  // send nothing
    int status = 0;       // status the answer carries (sent XORed with 0xAA)
    int truncateTo = -1;  // send only the first n bytes (a short answer)
    int extraBytes = 0;   // append this many 0x5A bytes (a longer answer)
    int splitAt = 0;      // > 0: send the answer in two bursts, cut at this byte
    int splitDelayMs = 0; //      with this pause between them
    Bytes raw;            // non-empty: answer exactly these bytes instead
};

class GxDeviceCore
{
public:
    GxDeviceCore();

    // Bytes a request needs, judged from its first `have` bytes; 0 while that cannot be
    // told yet. Unknown commands count as two bytes.
    static size_t requestLength(const uint8_t *p, size_t have);

    // The answer to one complete request, as bursts; empty for silence.
    std::vector<Burst> answer(const Bytes &request);

    void setKnobs(const Knobs &k);
    Knobs knobs() const;

    // Every request received, oldest first.
    std::vector<Bytes> requests() const;
    void clearRequests();

    // What the device reports and stores (payload of the read answers, little-endian).
    void setParam(const uint8_t block[32]);
    void param(uint8_t block[32]) const;
    void setInfo(const uint8_t info[18]);

private:
    mutable std::mutex m_mutex;
    Knobs m_knobs;
    std::vector<Bytes> m_requests;
    uint8_t m_param[32];
    uint8_t m_info[18];
    uint8_t m_relayState = 0;
};

// Puts a 32-bit number into a block little-endian (test helper for parameter blocks).
void putLe32(uint8_t *p, uint32_t v);

} // namespace gxsim
