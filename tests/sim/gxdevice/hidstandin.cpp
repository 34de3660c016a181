// Stand-in for the hidapi calls of the device access library, backed by HidGxDevice.
#include "hidgxdevice.h"

#include <hidapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

using Clock = std::chrono::steady_clock;

struct hid_device_ {
    gxsim::HidGxDevice *device = nullptr;
    bool dead = false;  // the layer was ended under it
    struct Pending {
        Clock::time_point due;
        gxsim::Bytes bytes;
    };
    std::deque<Pending> inbox;
};

namespace gxsim {

namespace {

std::mutex registryMutex;
std::vector<HidGxDevice *> registry;
std::vector<hid_device *> openHandles;
bool layerUp = false;
HidStats stats;

bool ensureLayer()
{
    if (!layerUp) {
        layerUp = true;
        ++stats.initCalls;
    }
    return true;
}

wchar_t *dupWide(const std::wstring &s)
{
    auto *p = static_cast<wchar_t *>(std::calloc(s.size() + 1, sizeof(wchar_t)));
    std::wmemcpy(p, s.c_str(), s.size());
    return p;
}

int copyString(const std::wstring &s, wchar_t *out, size_t max)
{
    if (!out || max == 0)
        return -1;
    size_t n = std::min(s.size(), max - 1);
    std::wmemcpy(out, s.c_str(), n);
    out[n] = L'\0';
    return 0;
}

} // namespace

HidGxDevice::HidGxDevice(const std::string &path, const std::wstring &serial,
                         int interfaceNumber, unsigned short vendorId,
                         unsigned short productId)
    : m_path(path), m_serial(serial), m_interface(interfaceNumber), m_vendor(vendorId),
      m_product(productId)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.push_back(this);
}

HidGxDevice::~HidGxDevice()
{
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
    for (hid_device *h : openHandles)
        if (h->device == this) {
            h->device = nullptr; // unplugged: the handle fails from now on
            h->dead = true;
        }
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
}

} // namespace gxsim

using namespace gxsim;

extern "C" {

int hid_init(void)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    ensureLayer();
    return 0;
}

int hid_exit(void)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    ++stats.exitCalls;
    layerUp = false;
    for (hid_device *h : openHandles)
        h->dead = true;
    return 0;
}

hid_device_info *hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    ensureLayer();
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
        info->manufacturer_string = dupWide(L"Mirelo");
        info->product_string = dupWide(L"Simulated device");
        info->interface_number = d->interfaceNumber();
        *tail = info;
        tail = &info->next;
    }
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
    ensureLayer();
    for (HidGxDevice *d : registry)
        if (d->path() == path) {
            if (d->openFails())
                return nullptr;
            auto *h = new hid_device_;
            h->device = d;
            openHandles.push_back(h);
            return h;
        }
    return nullptr;
}

static int stringRead(hid_device *dev, int which, const std::wstring &value, wchar_t *out,
                      size_t max)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!dev || dev->dead || !dev->device || dev->device->failingString() == which)
        return -1;
    return copyString(value, out, max);
}

int hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return stringRead(dev, 1, L"Mirelo", string, maxlen);
}

int hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return stringRead(dev, 2, L"Simulated device", string, maxlen);
}

int hid_get_serial_number_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    std::wstring serial = dev && dev->device ? dev->device->serial() : L"";
    return stringRead(dev, 3, serial, string, maxlen);
}

int hid_get_indexed_string(hid_device *dev, int string_index, wchar_t *string, size_t maxlen)
{
    return stringRead(dev, string_index == 1 ? 4 : 0, L"Mirelo", string, maxlen);
}

int hid_set_nonblocking(hid_device *dev, int nonblock)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    if (!dev || dev->dead)
        return -1;
    if (nonblock == 1)
        ++stats.nonblockingSet;
    return 0;
}

int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    GxDeviceCore *core = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        stats.writes.emplace_back(data, data + length);
        if (!dev || dev->dead || !dev->device || length < 1)
            return -1;
        core = &dev->device->core();
    }
    // Report ID 0 is not part of the data the device sees.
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
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        stats.lastReadTimeout = milliseconds;
    }
    for (;;) {
        Clock::time_point wakeAt = deadline;
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            if (!dev || dev->dead)
                return -1;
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
        if (Clock::now() >= deadline)
            return 0;
        std::this_thread::sleep_until(std::min(wakeAt, Clock::now() + std::chrono::milliseconds(20)));
    }
}

int hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    return hid_read_timeout(dev, data, length, 0);
}

void hid_close(hid_device *dev)
{
    if (!dev)
        return;
    std::lock_guard<std::mutex> lock(registryMutex);
    openHandles.erase(std::remove(openHandles.begin(), openHandles.end(), dev), openHandles.end());
    delete dev;
}

const wchar_t *hid_error(hid_device *)
{
    return L"simulated failure";
}

} // extern "C"
