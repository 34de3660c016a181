// Simulated USB HID devices behind a stand-in for the hidapi calls the device access
// library makes (this machine has no virtual HID support). A test creates HidGxDevice
// objects; while one exists, hid_enumerate lists it and hid_open_path opens it. Answers
// arrive as input reports with their real delays, and hid_read_timeout really waits.
//
// By default the stand-in answers as Debian 12's hidraw backend (libhidapi-hidraw0 0.13.1)
// does, quirks included; each quirk is noted where it is modelled in hidstandin.cpp. The
// two that matter most to the library:
//   - hid_get_indexed_string always fails ("hid_get_indexed_string: not supported by
//     hidraw"), whatever the device;
//   - hid_write sends exactly the bytes given: nothing pads a short output report.
// Tests that need another backend's behaviour say so with hidSetBackend().
//
// The kernel side of hidraw is simulated too: a device that declares a report descriptor
// gets <hidSysfsRoot()>/<last part of its path>/device/report_descriptor, laid out as
// /sys/class/hidraw/hidrawN/device/report_descriptor is.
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
    // hid_open_path refuses the device node (as without the udev rule: "Permission denied").
    void setOpenFails(bool fail) { m_openFails = fail; }
    bool openFails() const { return m_openFails; }
    // udev no longer knows the device (it went away right after the open), so hidraw's
    // string reads fail: "Couldn't create hid_device_info".
    void setUdevRecordGone(bool gone) { m_recordGone = gone; }
    bool udevRecordGone() const { return m_recordGone; }
    // Which string request the device leaves unanswered: 0 none, 1 manufacturer,
    // 2 product, 3 serial, 4 indexed string 1. Only a backend that asks the device for
    // its strings notices (HidBackend::stringsFromDevice); hidraw never asks it.
    void setFailingString(int which) { m_failingString = which; }
    int failingString() const { return m_failingString; }
    // The report descriptor the kernel publishes for the device in the simulated sysfs;
    // an empty one removes the file (as for a device the test leaves undescribed).
    void setReportDescriptor(const Bytes &descriptor);

private:
    GxDeviceCore m_core;
    std::string m_path;
    std::wstring m_serial;
    int m_interface;
    unsigned short m_vendor;
    unsigned short m_product;
    bool m_openFails = false;
    bool m_recordGone = false;
    int m_failingString = 0;
    std::string m_sysfsDir; // <root>/<node>, while a descriptor is published
};

// Which hidapi backend the stand-in imitates. The defaults are Debian 12's hidraw backend.
struct HidBackend {
    // The strings are asked of the device, each on its own, and hid_get_indexed_string
    // works (hidapi's Windows and libusb backends). hidraw instead copies manufacturer,
    // product and serial number from udev's record of the device and supports no
    // indexed strings.
    bool stringsFromDevice = false;
    // hid_exit destroys what every open device uses, so those fail from then on (the
    // libusb backend's shared context). hidraw's hid_exit only forgets the last error.
    bool exitEndsOpenDevices = false;
};
void hidSetBackend(const HidBackend &backend);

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
// Clears the statistics and returns to the hidraw backend (devices stay registered).
void hidReset();

// The simulated /sys/class/hidraw: a private folder made on first use, removed at exit.
const std::string &hidSysfsRoot();

} // namespace gxsim
