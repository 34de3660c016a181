// A simulated device behind a UDP socket: one request datagram in, one answer datagram
// per burst out. Knobs beyond the core's: answer from another address.
#pragma once

#include "gxdevicecore.h"

#include <string>
#include <thread>

namespace gxsim {

class UdpGxDevice
{
public:
    // Binds ip:port (dotted IPv4, e.g. "127.0.0.2", 60000).
    UdpGxDevice(const std::string &ip, int port);
    ~UdpGxDevice();
    UdpGxDevice(const UdpGxDevice &) = delete;
    UdpGxDevice &operator=(const UdpGxDevice &) = delete;

    bool ok() const { return m_sock >= 0; }
    GxDeviceCore &core() { return m_core; }

    // Answers go out from a second socket bound to ip (any port); empty: from the device's
    // own address. Must be set before requests arrive.
    bool setAnswerFrom(const std::string &ip);

private:
    void run();

    GxDeviceCore m_core;
    int m_sock = -1;
    int m_answerSock = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

// Gives this process a network namespace of its own with only loopback up, so tests may
// bind fixed ports without meeting other programs. Needs root; returns false (and changes
// nothing) otherwise. Call before any thread or socket is created.
bool enterPrivateLoopback();

} // namespace gxsim
