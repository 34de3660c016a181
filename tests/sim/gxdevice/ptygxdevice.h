// A simulated device on the far end of a pseudo-terminal: the code under test opens
// slavePath() as its serial port; the device reads requests from the master side and
// writes its answers back, burst by burst, with real pauses.
#pragma once

#include "gxdevicecore.h"

#include <atomic>
#include <string>
#include <thread>

namespace gxsim {

class PtyGxDevice
{
public:
    PtyGxDevice();
    ~PtyGxDevice();
    PtyGxDevice(const PtyGxDevice &) = delete;
    PtyGxDevice &operator=(const PtyGxDevice &) = delete;

    bool ok() const { return m_master >= 0; }
    const std::string &slavePath() const { return m_slavePath; }
    GxDeviceCore &core() { return m_core; }

private:
    void run();

    GxDeviceCore m_core;
    int m_master = -1;
    int m_slave = -1; // kept open so the pty survives the library closing its end
    int m_stop[2] = {-1, -1};
    std::string m_slavePath;
    std::thread m_thread;
};

} // namespace gxsim
