// USB HID transport over hidapi (hidraw backend on Linux).
#include "transport.h"

#include "hiddescriptor.h"
#include "../src/trace.h"

#include <hidapi.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

namespace gx {

struct HidLink {
    hid_device *dev = nullptr;
    // Data bytes of the device's output report as its descriptor declares them; 0 when
    // that is unknown, and writes then go out as given.
    size_t report_len = 0;
    unsigned char *report = nullptr; // room for report ID 0 and max(report_len, MAX_REPORT)
};

namespace {

// hidraw has no request for a string by index: hidapi's hidraw backend (0.13.1 in
// Debian 12) answers hid_get_indexed_string with -1 and "hid_get_indexed_string: not
// supported by hidraw" whatever the device. That failure says nothing about the device,
// so a build on hidraw leaves the read out; the backends that ask the device for the
// string (Windows, libusb) keep it.
#ifdef GX_HIDAPI_HIDRAW
constexpr bool BACKEND_READS_INDEXED_STRINGS = false;
#else
constexpr bool BACKEND_READS_INDEXED_STRINGS = true;
#endif

// hid_exit() is not reference-counted by hidapi (with the libusb backend it destroys the
// context every open device uses), so the library counts its own users: enumerations in
// progress and open devices. The layer ends when the last of them is done.
int hid_users = 0;

// hidapi's last error text for a device (or for the layer, with null); never null.
const wchar_t *hid_text(hid_device *dev)
{
    const wchar_t *text = hid_error(dev);
    return text ? text : L"unknown error";
}

bool hid_layer_acquire(const char *where)
{
    if (hid_users == 0 && hid_init() != 0) {
        trace(where, "starting the HID layer failed: %ls", hid_text(nullptr));
        return false;
    }
    ++hid_users;
    return true;
}

void hid_layer_release()
{
    if (hid_users > 0 && --hid_users == 0)
        hid_exit();
}

// Converts a USB string to the locale's multibyte text, cut to fit `size` bytes with the
// terminating NUL and never in the middle of a character. A character the locale cannot
// express becomes '?', so two serial numbers never collapse to an empty name.
void to_multibyte(const wchar_t *in, char *out, size_t size)
{
    size_t used = 0;
    std::mbstate_t state{};
    for (; in && *in; ++in) {
        char mb[MB_LEN_MAX];
        size_t n = std::wcrtomb(mb, *in, &state);
        if (n == size_t(-1)) {
            state = std::mbstate_t{};
            mb[0] = '?';
            n = 1;
        }
        if (used + n >= size)
            break;
        std::memcpy(out + used, mb, n);
        used += n;
    }
    out[used] = '\0';
}

const size_t MAX_REPORT = 64; // longest request: the devices' interrupt OUT report

// hidapi's Windows backend pads every write to the output report length the device
// declares, so the devices have only ever received whole reports. hidraw writes exactly
// the bytes given, so here the library pads them itself, to the length the device's
// report descriptor (kept by the kernel in sysfs) declares for the unnumbered report.
size_t declared_output_length(const char *path)
{
#ifdef GX_HIDAPI_HIDRAW
    std::vector<uint8_t> descriptor;
    if (!hid_read_report_descriptor(path, descriptor))
        return 0;
    const long len = hid_output_report_length(descriptor.data(), descriptor.size(), 0);
    if (len < 0)
        trace("hid open", "%s: report descriptor not understood, writes are not padded", path);
    return len > 0 ? size_t(len) : 0;
#else
    (void)path;
    return 0;
#endif
}

} // namespace

void hid_enumerate_devices(found_fn found, void *ctx)
{
    if (!hid_layer_acquire("hid enumerate"))
        return;
    hid_device_info *list = hid_enumerate(HID_VENDOR_ID, HID_PRODUCT_ID);
    for (hid_device_info *d = list; d; d = d->next) {
        // The devices' other interfaces are not the command channel.
        if (d->interface_number != HID_INTERFACE || !d->path)
            continue;
        char name[32];
        to_multibyte(d->serial_number, name, sizeof name);
        if (!found(ctx, name, d->path))
            break;
    }
    hid_free_enumeration(list);
    hid_layer_release();
}

HidLink *hid_open_device(const char *path)
{
    return hid_open_device_checked(path, BACKEND_READS_INDEXED_STRINGS);
}

HidLink *hid_open_device_checked(const char *path, bool indexed_string)
{
    if (!hid_layer_acquire("hid open"))
        return nullptr;
    hid_device *dev = hid_open_path(path);
    if (!dev) {
        trace("hid open", "%s: open failed: %ls", path, hid_text(nullptr));
        hid_layer_release();
        return nullptr;
    }
    // The string reads are the check before the first exchange. The Windows backend asks
    // the device for each, which proves it answers control requests; hidraw copies the
    // first three from udev's record of the device, which at least proves the system
    // still knows it. The values themselves are not needed.
    wchar_t text[256];
    const size_t max = 255;
    const char *failed = nullptr;
    if (hid_get_manufacturer_string(dev, text, max) != 0)
        failed = "manufacturer string";
    else if (hid_get_product_string(dev, text, max) != 0)
        failed = "product string";
    else if (hid_get_serial_number_string(dev, text, max) != 0)
        failed = "serial number string";
    else if (indexed_string && hid_get_indexed_string(dev, 1, text, max) != 0)
        failed = "string 1";
    if (failed) {
        trace("hid open", "%s: reading the %s failed: %ls", path, failed, hid_text(dev));
        hid_close(dev);
        hid_layer_release();
        return nullptr;
    }
    hid_set_nonblocking(dev, 1);

    HidLink *link = new (std::nothrow) HidLink;
    if (link) {
        link->dev = dev;
        link->report_len = declared_output_length(path);
        link->report = new (std::nothrow) unsigned char[1 + std::max(link->report_len, MAX_REPORT)];
    }
    if (!link || !link->report) {
        trace("hid open", "%s: out of memory", path);
        delete link;
        hid_close(dev);
        hid_layer_release();
        return nullptr;
    }
    return link;
}

int hid_exchange(HidLink *link, uint8_t *frame, size_t req_len, size_t ans_len)
{
    if (req_len > MAX_REPORT)
        return fail(XFER_NOT_SENT, "hid exchange", "request of %zu bytes exceeds one report", req_len);
    if (ans_len > FRAME_SIZE)
        ans_len = FRAME_SIZE;
    hid_device *dev = link->dev;
    // The devices use no numbered reports: hidapi then wants report ID 0 in front. Zeros
    // fill the report up to its declared length; a longer request is never cut.
    const size_t data_len = std::max(req_len, link->report_len);
    unsigned char *report = link->report;
    report[0] = 0;
    std::memcpy(report + 1, frame, req_len);
    std::memset(report + 1 + req_len, 0, data_len - req_len);
    // A failed write is not reported here: the read below then times out and says so.
    if (hid_write(dev, report, 1 + data_len) < 0)
        trace("hid exchange", "write failed: %ls", hid_text(dev));
    std::memset(frame, 0, FRAME_SIZE);
    if (ans_len == 0)
        return 0;
    int got = hid_read_timeout(dev, frame, ans_len, HID_READ_MS);
    if (got <= 0)
        return fail(XFER_NO_ANSWER, "hid exchange", "%s",
                    got == 0 ? "no answer within the time-out" : "read failed");
    if (size_t(got) > ans_len)
        got = int(ans_len);
    return got;
}

void hid_close_device(HidLink *link)
{
    if (!link)
        return;
    hid_close(link->dev);
    delete[] link->report;
    delete link;
    hid_layer_release();
}

namespace {

void *open_link(const char *path) { return hid_open_device(path); }

int exchange_link(void *link, uint8_t *frame, size_t req_len, size_t ans_len)
{
    return hid_exchange(static_cast<HidLink *>(link), frame, req_len, ans_len);
}

void close_link(void *link) { hid_close_device(static_cast<HidLink *>(link)); }

} // namespace

const gx_transport_ops hid_transport = {GX_HID,    "HID device",  hid_enumerate_devices,
                                        open_link, exchange_link, close_link};

} // namespace gx
