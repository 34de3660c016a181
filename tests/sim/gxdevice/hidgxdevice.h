// Simulated USB HID devices behind a stand-in for the hidapi calls the device access
// library makes (this machine has no virtual HID support). A test creates HidGxDevice
// objects; while one exists, hid_enumerate lists it and hid_open_path opens it. Answers
// arrive as input reports with their real delays, and hid_read_timeout really waits.
//
// The stand-in models the one hidapi behaviour that matters for layer handling: hid_exit
// tears down what every open device uses, so after it those devices fail their reads and
// writes until closed.
#pragma once

#include "gxdevicecore.h"

#include <string>

namespace gxsim {

class HidGxDevice
{
public:
    HidGxDevice(const std::string &path, const std::wstring &serial, int interfaceNumber = 1,
                unsigned short vendorId = 0x2D28, unsigned short productId = 0x5732);
    ~HidGxDevice();
    HidGxDevice(const HidGxDevice &) = delete;
    HidGxDevice &operator=(const HidGxDevice &) = delete;

    GxDeviceCore &core() { return m_core; }
    const std::string &path() const { return m_path; }
    const std::wstring &serial() const { return m_serial; }
    int interfaceNumber() const { return m_interface; }
    unsigned short vendorId() const { return m_vendor; }
    unsigned short productId() const { return m_product; }

    // Knobs.
    void setOpenFails(bool fail) { m_openFails = fail; }
    bool openFails() const { return m_openFails; }
    // Which string read fails at open: 0 none, 1 manufacturer, 2 product, 3 serial,
    // 4 indexed string 1.
    void setFailingString(int which) { m_failingString = which; }
    int failingString() const { return m_failingString; }

private:
    GxDeviceCore m_core;
    std::string m_path;
    std::wstring m_serial;
    int m_interface;
    unsigned short m_vendor;
    unsigned short m_product;
    bool m_openFails = false;
    int m_failingString = 0;
};

// What the stand-in saw. All counts are since the last hidReset().
struct HidStats {
    int initCalls = 0;      // hid_init calls that started the layer
    int exitCalls = 0;      // hid_exit calls
    int openDevices = 0;    // devices open now
    int nonblockingSet = 0; // hid_set_nonblocking(dev, 1) calls
    int lastReadTimeout = 0;
    std::vector<Bytes> writes; // every report written, as passed (report ID first)
};

HidStats hidStats();
void hidReset(); // clears the statistics (devices stay registered)

} // namespace gxsim
