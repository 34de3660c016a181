// Stand-in for the hidapi calls of the device access library, backed by HidGxDevice.
//
// What each call does was taken from Debian 12's libhidapi-hidraw0 (0.13.1) on this
// machine: its header, the texts in the shared object, and the calls themselves made on
// paths that name no device and on a handle over a socket pair. The hidraw answers and
// error texts below are the ones it gave (tst_gxreal and tst_gxhid hold both to them);
// what the kernel's hidraw driver adds is marked as such. The texts of the other
// backends' string reads are made up: only their failing matters.
#include "hidgxdevice.h"

#include <hidapi.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

// hidapi keeps each error as a wide string made from its (locale-decoded) narrow text and
// answers "Success" while none is set.
struct ErrorText {
    bool present = false;
    std::wstring text;

    void clear()
    {
        present = false;
        text.clear();
    }
    void set(const char *msg)
    {
        present = true;
        // As hidapi decodes: a text the locale cannot decode becomes empty.
        const size_t n = std::mbstowcs(nullptr, msg, 0);
        text = n == size_t(-1) ? std::wstring() : std::wstring(n, L'\0');
        if (n != size_t(-1))
            std::mbstowcs(&text[0], msg, n + 1);
    }
    const wchar_t *get() const { return present ? text.c_str() : L"Success"; }
};

// hidapi formats its messages into 256 bytes.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    char msg[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, args);
    va_end(args);
    return msg;
}

// The three strings of a device, as the hidraw backend caches them at the first read.
struct DeviceInfo {
    std::wstring manufacturer, product, serial;
};

} // namespace

struct hid_device_ {
    gxsim::HidGxDevice *device = nullptr;
    bool dead = false;    // unplugged, or the layer was ended under it
    bool blocking = true; // only hid_read looks at it
    ErrorText error;
    bool infoCached = false;
    DeviceInfo info;
    struct Pending {
        Clock::time_point due;
        gxsim::Bytes bytes;
    };
    std::deque<Pending> inbox;
};

namespace gxsim {

namespace {

const wchar_t *const MANUFACTURER = L"Mirelo";
const wchar_t *const PRODUCT = L"Simulated device";

// The kernel refuses hidraw writes above HID_MAX_BUFFER_SIZE and below 2 bytes.
const size_t HID_MAX_BUFFER_SIZE = 16384;

std::mutex registryMutex;
std::vector<HidGxDevice *> registry;
std::vector<hid_device *> openHandles;
bool layerUp = false;
HidStats stats;
HidBackend backend;
ErrorText globalError;

// hid_enumerate and hid_open_path call hid_init first, as the real backend does, so
// they too forget the last global error.
void initLayer()
{
    globalError.clear();
    if (!layerUp) {
        layerUp = true;
        ++stats.initCalls;
    }
}

wchar_t *dupWide(const std::wstring &s)
{
    auto *p = static_cast<wchar_t *>(std::calloc(s.size() + 1, sizeof(wchar_t)));
    std::wmemcpy(p, s.c_str(), s.size());
    return p;
}

std::string nodeName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct SysfsRoot {
    std::string path;
    SysfsRoot()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/gxsim-hidraw-XXXXXX";
        if (mkdtemp(&pattern[0]))
            path = pattern;
    }
    ~SysfsRoot()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

int copyString(const std::wstring &s, wchar_t *out, size_t max)
{
    // wcsncpy, as hidapi copies: the rest of the buffer is zeroed and the last place
    // always ends the string.
    std::wcsncpy(out, s.c_str(), max);
    out[max - 1] = L'\0';
    return 0;
}

// hidraw: the three strings come from udev's record of the device, made at the first
// read and kept for the life of the handle; the device itself is never asked.
int hidrawString(hid_device *dev, int which, wchar_t *out, size_t max)
{
    if (!out || max == 0) {
        dev->error.set("Zero buffer/length");
        return -1;
    }
    if (!dev->infoCached) {
        dev->error.clear();
        if (!dev->device || dev->device->udevRecordGone()) {
            dev->error.set("Couldn't create hid_device_info");
            return -1;
        }
        dev->info = {MANUFACTURER, PRODUCT, dev->device->serial()};
        dev->infoCached = true;
    }
    const DeviceInfo &i = dev->info;
    return copyString(which == 1 ? i.manufacturer : which == 2 ? i.product : i.serial, out, max);
}

// Windows and libusb backends: each string is a request to the device. `which` is the
// device's knob number of the string (see setFailingString).
int deviceString(hid_device *dev, int which, const char *call, wchar_t *out, size_t max)
{
    if (!out || max == 0 || dev->dead || !dev->device || dev->device->failingString() == which) {
        dev->error.set(format("%s: the device did not answer", call).c_str());
        return -1;
    }
    dev->error.clear();
    const std::wstring value = which == 2 ? PRODUCT : which == 3 ? dev->device->serial() : MANUFACTURER;
    return copyString(value, out, max);
}

int stringRead(hid_device *dev, int which, const char *call, wchar_t *out, size_t max)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    return backend.stringsFromDevice ? deviceString(dev, which, call, out, max)
                                     : hidrawString(dev, which, out, max);
}

} // namespace

HidGxDevice::HidGxDevice(const std::string &path, const std::wstring &serial, int interfaceNumber,
                         unsigned short vendorId, unsigned short productId)
    : m_path(path), m_serial(serial), m_interface(interfaceNumber), m_vendor(vendorId), m_product(productId)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.push_back(this);
}

HidGxDevice::~HidGxDevice()
{
    setReportDescriptor({});
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
    for (hid_device *h : openHandles)
        if (h->device == this) {
            h->device = nullptr; // unplugged: the handle fails from now on
            h->dead = true;
        }
}

void HidGxDevice::setReportDescriptor(const Bytes &descriptor)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!m_sysfsDir.empty())
        fs::remove_all(m_sysfsDir, ec);
    m_sysfsDir.clear();
    const std::string node = nodeName(m_path);
    if (descriptor.empty() || node.empty() || hidSysfsRoot().empty())
        return;
    m_sysfsDir = hidSysfsRoot() + "/" + node;
    fs::create_directories(m_sysfsDir + "/device", ec);
    std::ofstream out(m_sysfsDir + "/device/report_descriptor", std::ios::binary);
    out.write(reinterpret_cast<const char *>(descriptor.data()), std::streamsize(descriptor.size()));
}

const std::string &hidSysfsRoot()
{
    static SysfsRoot root;
    return root.path;
}

void hidSetBackend(const HidBackend &b)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    backend = b;
}

HidStats hidStats()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    HidStats s = stats;
    s.openDevices = int(openHandles.size());
    return s;
}

void hidReset()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    stats = HidStats();
    backend = HidBackend();
}

} // namespace gxsim

using namespace gxsim;

extern "C" {

int hid_init(void)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    initLayer();
    return 0;
}

int hid_exit(void)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    ++stats.exitCalls;
    layerUp = false;
    globalError.clear();
    if (backend.exitEndsOpenDevices)
        for (hid_device *h : openHandles)
            h->dead = true;
    return 0;
}

hid_device_info *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    initLayer();
    hid_device_info *head = nullptr;
    hid_device_info **tail = &head;
    for (HidGxDevice *d : registry) {
        if ((vendor_id && d->vendorId() != vendor_id) || (product_id && d->productId() != product_id))
            continue;
        auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
        info->path = strdup(d->path().c_str());
        info->vendor_id = d->vendorId();
        info->product_id = d->productId();
        info->serial_number = dupWide(d->serial());
        info->manufacturer_string = dupWide(MANUFACTURER);
        info->product_string = dupWide(PRODUCT);
        info->interface_number = d->interfaceNumber();
        info->bus_type = HID_API_BUS_USB;
        *tail = info;
        tail = &info->next;
    }
    if (!head)
        globalError.set(vendor_id == 0 && product_id == 0
                            ? "No HID devices found in the system."
                            : "No HID devices with requested VID/PID found in the system.");
    return head;
}

void hid_free_enumeration(hid_device_info *devs)
{
    while (devs) {
        hid_device_info *next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

hid_device *hid_open_path(const char *path)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    initLayer();
    for (HidGxDevice *d : registry)
        if (d->path() == path) {
            if (d->openFails()) {
                globalError.set(
                    format("Failed to open a device with path '%s': %s", path, std::strerror(EACCES))
                        .c_str());
                return nullptr;
            }
            auto *h = new hid_device_;
            h->device = d;
            openHandles.push_back(h);
            return h;
        }
    // Not modelled: a path that opens but is no hidraw node (the real 0.13.1 then writes
    // its error into the handle it has just freed).
    globalError.set(
        format("Failed to open a device with path '%s': %s", path, std::strerror(ENOENT)).c_str());
    return nullptr;
}

int hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return stringRead(dev, 1, "HidD_GetManufacturerString", string, maxlen);
}

int hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return stringRead(dev, 2, "HidD_GetProductString", string, maxlen);
}

int hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return stringRead(dev, 3, "HidD_GetSerialNumberString", string, maxlen);
}

int hid_get_indexed_string(hid_device *dev, int string_index, wchar_t *string, size_t maxlen)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (backend.stringsFromDevice) {
        // The simulated device holds string 1 (its maker) and no other index.
        if (string_index != 1) {
            dev->error.set("HidD_GetIndexedString: the device did not answer");
            return -1;
        }
        return deviceString(dev, 4, "HidD_GetIndexedString", string, maxlen);
    }
    // hidraw has no request for a string by index: always -1, whatever the device.
    dev->error.set("hid_get_indexed_string: not supported by hidraw");
    return -1;
}

int hid_set_nonblocking(hid_device *dev, int nonblock)
{
    // hidraw only notes the mode for hid_read; the call cannot fail.
    std::lock_guard<std::mutex> lock(registryMutex);
    dev->blocking = !nonblock;
    if (nonblock == 1)
        ++stats.nonblockingSet;
    return 0;
}

int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    GxDeviceCore *core = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        if (data)
            stats.writes.emplace_back(data, data + length);
        if (!data || length == 0) {
            dev->error.set(std::strerror(EINVAL));
            return -1;
        }
        // What the kernel's hidraw write refuses.
        int err = 0;
        if (dev->dead || !dev->device)
            err = ENODEV;
        else if (length > HID_MAX_BUFFER_SIZE || length < 2)
            err = EINVAL;
        if (err) {
            dev->error.set(std::strerror(err));
            return -1;
        }
        dev->error.clear();
        core = &dev->device->core();
    }
    // Exactly the bytes given go out; report ID 0 is not sent to the device.
    const unsigned char *payload = data[0] == 0 ? data + 1 : data;
    size_t n = data[0] == 0 ? length - 1 : length;
    std::vector<Burst> bursts = core->answer(Bytes(payload, payload + n));
    std::lock_guard<std::mutex> lock(registryMutex);
    Clock::time_point at = Clock::now();
    for (Burst &b : bursts) {
        at += std::chrono::milliseconds(b.delayMs);
        dev->inbox.push_back({at, std::move(b.bytes)});
    }
    return int(length);
}

int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    const bool forever = milliseconds < 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, milliseconds));
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        stats.lastReadTimeout = milliseconds;
        dev->error.clear();
    }
    for (;;) {
        Clock::time_point wakeAt = deadline;
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            if (dev->dead) {
                dev->error.set("hid_read_timeout: unexpected poll error (device disconnected)");
                return -1;
            }
            if (!dev->inbox.empty()) {
                if (dev->inbox.front().due <= Clock::now()) {
                    // One input report per read; a report longer than asked is cut, as
                    // the hidraw driver does.
                    Bytes b = std::move(dev->inbox.front().bytes);
                    dev->inbox.pop_front();
                    size_t n = std::min(b.size(), length);
                    std::memcpy(data, b.data(), n);
                    return int(n);
                }
                wakeAt = std::min(wakeAt, dev->inbox.front().due);
            }
        }
        if (!forever && Clock::now() >= deadline)
            return 0;
        const Clock::time_point soon = Clock::now() + std::chrono::milliseconds(20);
        std::this_thread::sleep_until(forever ? soon : std::min(wakeAt, soon));
    }
}

int hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    bool blocking;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        blocking = dev->blocking;
    }
    return hid_read_timeout(dev, data, length, blocking ? -1 : 0);
}

void hid_close(hid_device *dev)
{
    if (!dev)
        return;
    std::lock_guard<std::mutex> lock(registryMutex);
    openHandles.erase(std::remove(openHandles.begin(), openHandles.end(), dev), openHandles.end());
    delete dev;
}

const wchar_t *hid_error(hid_device *dev)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    return dev ? dev->error.get() : globalError.get();
}

} // extern "C"
