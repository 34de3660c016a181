// USB HID transport over hidapi (hidraw backend on Linux).
#include "transport.h"

#include "../src/trace.h"

#include <hidapi.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace gx {

namespace {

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

const size_t MAX_REPORT = 64; // interrupt OUT report size of the devices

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

hid_device *hid_open_device(const char *path)
{
    if (!hid_layer_acquire("hid open"))
        return nullptr;
    hid_device *dev = hid_open_path(path);
    if (!dev) {
        trace("hid open", "%s: open failed: %ls", path, hid_text(nullptr));
        hid_layer_release();
        return nullptr;
    }
    // Reading the strings proves the device answers control requests before the first
    // exchange; the values themselves are not needed.
    wchar_t text[256];
    const size_t max = 255;
    const char *failed = nullptr;
    if (hid_get_manufacturer_string(dev, text, max) != 0)
        failed = "manufacturer string";
    else if (hid_get_product_string(dev, text, max) != 0)
        failed = "product string";
    else if (hid_get_serial_number_string(dev, text, max) != 0)
        failed = "serial number string";
    else if (hid_get_indexed_string(dev, 1, text, max) != 0)
        failed = "string 1";
    if (failed) {
        trace("hid open", "%s: reading the %s failed: %ls", path, failed, hid_text(dev));
        hid_close(dev);
        hid_layer_release();
        return nullptr;
    }
    hid_set_nonblocking(dev, 1);
    return dev;
}

int hid_exchange(hid_device *dev, uint8_t *frame, size_t req_len, size_t ans_len)
{
    if (req_len > MAX_REPORT)
        return fail(XFER_NOT_SENT, "hid exchange", "request of %zu bytes exceeds one report",
                    req_len);
    if (ans_len > FRAME_SIZE)
        ans_len = FRAME_SIZE;
    // The devices use no numbered reports: hidapi then wants report ID 0 in front.
    unsigned char report[1 + MAX_REPORT];
    report[0] = 0;
    std::memcpy(report + 1, frame, req_len);
    // A failed write is not reported here: the read below then times out and says so.
    if (hid_write(dev, report, req_len + 1) < 0)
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

void hid_close_device(hid_device *dev)
{
    if (!dev)
        return;
    hid_close(dev);
    hid_layer_release();
}

} // namespace gx
