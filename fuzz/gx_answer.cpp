// Fuzz target: the device access library's nine calls against a device that answers with
// the fuzzer's bytes, over the serial and the HID transport (gx_line.h). The input is
//   byte 0         bit 0: open the HID device instead of the serial port
//   byte 1         n = byte % 16, then n 16-bit characters: the HID serial number
//   then calls until the input ends, each an operation byte
//                  (low bits: which call; bit 7: use a handle outside 0-47)
//                  followed, for a call that talks to the device, by its answer:
//                  length byte, split byte (0 whole, else cut there), the bytes.
// Each result is held to gx.h: the code the answer's length and status call for, output
// records written on success only and exactly from the answer, requests as the frame
// layout says, and nothing left open once the session ends.
#include "fuzz_support.h"
#include "gx_line.h"

#include "gx.h"
#include "hiddescriptor.h"

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kMask = 0xAA;

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct Session {
    FuzzReader &in;
    bool hid;
    std::string name; // what gx_open is given
    int handle = -1;  // the open handle, -1 while none

    // Reads one answer record from the input and queues it for the next request.
    void queue_answer()
    {
        const size_t length = in.byte();
        const size_t split = in.byte();
        size_t got = 0;
        const uint8_t *bytes = in.take(length, &got);
        fuzzline::answer_next(std::vector<uint8_t>(bytes, bytes + got), got ? split % got : 0);
    }

    // The request just sent: command code, the status byte masked as 0, `length` bytes.
    static void check_request(uint8_t code, size_t length)
    {
        const std::vector<uint8_t> &r = fuzzline::last_request();
        FUZZ_CHECK_EQ(r.size(), length);
        FUZZ_CHECK_EQ(r[0], code);
        FUZZ_CHECK_EQ(r[1], kMask);
    }

    // A call that asks for an answer: what the read got, after checking one request and
    // one read happened.
    static std::vector<uint8_t> exchanged(int requests_before, int reads_before)
    {
        FUZZ_CHECK_EQ(fuzzline::requests_received(), requests_before + 1);
        FUZZ_CHECK_EQ(fuzzline::reads(), reads_before + 1);
        return fuzzline::last_read();
    }

    static int status_of(const std::vector<uint8_t> &a) { return a[1] ^ kMask; }

    void open()
    {
        queue_answer();
        const int requests = fuzzline::requests_received();
        const int reads = fuzzline::reads();
        const int result = gx_open(hid ? GX_HID : GX_SERIAL, name.c_str());
        if (handle >= 0) {
            // Opened already: refused before anything is sent.
            FUZZ_CHECK_EQ(result, GX_ERR_OPEN);
            FUZZ_CHECK_EQ(fuzzline::requests_received(), requests);
            return;
        }
        const std::vector<uint8_t> a = exchanged(requests, reads);
        check_request(0x00, 2);
        const bool greeted = a.size() >= 2 && status_of(a) == 0;
        if (greeted) {
            FUZZ_CHECK(result >= 0 && result < GX_MAX_DEVICES);
            handle = result;
        } else {
            FUZZ_CHECK_EQ(result, GX_ERR_OPEN);
            // A device that did not greet back is closed again.
            FUZZ_CHECK_EQ(fuzzline::open_serial_ports() + fuzzline::open_hid_devices(), 0);
        }
    }

    void close(int h)
    {
        queue_answer();
        const int requests = fuzzline::requests_received();
        const int result = gx_close(h);
        if (h < 0 || h >= GX_MAX_DEVICES) {
            FUZZ_CHECK_EQ(result, GX_ERR_ARG);
            return;
        }
        FUZZ_CHECK_EQ(result, GX_OK);
        if (h == handle) {
            FUZZ_CHECK_EQ(fuzzline::requests_received(), requests + 1);
            check_request(0x01, 2);
            handle = -1;
        }
        FUZZ_CHECK_EQ(fuzzline::open_serial_ports() + fuzzline::open_hid_devices(), handle >= 0 ? 1 : 0);
    }

    void r_info(int h)
    {
        queue_answer();
        gx_info info;
        std::memset(&info, 0x5C, sizeof info);
        const gx_info untouched = info;
        const int requests = fuzzline::requests_received();
        const int reads = fuzzline::reads();
        const int result = gx_r_info(h, &info);
        int expected = GX_ERR_KIND; // closed handle, no or short answer
        std::vector<uint8_t> a;
        if (h < 0 || h >= GX_MAX_DEVICES)
            expected = GX_ERR_ARG;
        else if (h == handle) {
            a = exchanged(requests, reads);
            check_request(0x02, 2);
            if (a.size() >= 20)
                expected = status_of(a);
        }
        FUZZ_CHECK_EQ(result, expected);
        if (result != GX_OK) {
            FUZZ_CHECK(std::memcmp(&info, &untouched, sizeof info) == 0);
            return;
        }
        FUZZ_CHECK_EQ(info.byte0, a[2]);
        FUZZ_CHECK_EQ(info.byte1, a[3]);
        FUZZ_CHECK_EQ(info.word2, le32(a, 4));
        FUZZ_CHECK_EQ(info.word6, le32(a, 8));
        FUZZ_CHECK_EQ(info.word10, le32(a, 12));
        FUZZ_CHECK_EQ(info.word14, le32(a, 16));
    }

    void r_param(int h)
    {
        queue_answer();
        gx_param param;
        std::memset(&param, 0x5C, sizeof param);
        const gx_param untouched = param;
        const int requests = fuzzline::requests_received();
        const int reads = fuzzline::reads();
        const int result = gx_r_param(h, &param);
        int expected = GX_ERR_CLOSED;
        std::vector<uint8_t> a;
        if (h < 0 || h >= GX_MAX_DEVICES)
            expected = GX_ERR_ARG;
        else if (h == handle) {
            a = exchanged(requests, reads);
            check_request(0x03, 2);
            // No answer, a short answer's length, the device's status, or success.
            expected = a.empty() ? GX_ERR_NO_ANSWER : a.size() < 34 ? int(a.size()) : status_of(a);
        }
        FUZZ_CHECK_EQ(result, expected);
        if (result != GX_OK) {
            FUZZ_CHECK(std::memcmp(&param, &untouched, sizeof param) == 0);
            return;
        }
        const uint32_t words[8] = {param.sn, param.sw_ver,  param.hw_ver,  param.model,
                                   param.ip, param.netmask, param.gateway, param.dns};
        for (size_t i = 0; i < 8; ++i)
            FUZZ_CHECK_EQ(words[i], le32(a, 2 + 4 * i));
    }

    void w_param(int h)
    {
        gx_param param;
        param.sn = 1;
        param.sw_ver = 2;
        param.hw_ver = 3;
        param.model = 4;
        param.ip = 0xC0A80164;
        param.netmask = 0xFFFFFF00;
        param.gateway = 0xC0A80101;
        param.dns = 0x08080808;
        const gx_param sent = param;
        queue_answer();
        const int requests = fuzzline::requests_received();
        const int reads = fuzzline::reads();
        const int result = gx_w_param(h, &param);
        FUZZ_CHECK(std::memcmp(&param, &sent, sizeof param) == 0);
        int expected = GX_ERR_CLOSED;
        if (h < 0 || h >= GX_MAX_DEVICES)
            expected = GX_ERR_ARG;
        else if (h == handle) {
            const std::vector<uint8_t> a = exchanged(requests, reads);
            check_request(0x04, 18);
            const std::vector<uint8_t> &r = fuzzline::last_request();
            FUZZ_CHECK_EQ(le32(r, 2), param.ip);
            FUZZ_CHECK_EQ(le32(r, 6), param.netmask);
            FUZZ_CHECK_EQ(le32(r, 10), param.gateway);
            FUZZ_CHECK_EQ(le32(r, 14), param.dns);
            expected = a.empty() ? GX_ERR_NO_ANSWER : a.size() < 2 ? 1 : status_of(a);
        }
        FUZZ_CHECK_EQ(result, expected);
    }

    void relay(int h)
    {
        gx_relay_req req;
        req.op = in.byte() % 5; // 4 is no operation
        req.byte1 = in.byte();
        req.word2 = in.le16();
        req.byte4 = in.byte();
        req.byte5 = in.byte();
        req.word6 = in.le16();
        queue_answer();
        const int requests = fuzzline::requests_received();
        const int reads = fuzzline::reads();
        const int result = gx_relay(h, &req);
        int expected = GX_ERR_CLOSED;
        if (h < 0 || h >= GX_MAX_DEVICES)
            expected = GX_ERR_ARG;
        else if (req.op > GX_RELAY_MOMENTARY) {
            expected = GX_ERR_RELAY_OP;
            FUZZ_CHECK_EQ(fuzzline::requests_received(), requests);
        } else if (h == handle) {
            const std::vector<uint8_t> a = exchanged(requests, reads);
            static const size_t lengths[] = {6, 8, 9, 7};
            check_request(0xFF, lengths[req.op]);
            const std::vector<uint8_t> &r = fuzzline::last_request();
            FUZZ_CHECK_EQ(r[2], req.byte1);
            FUZZ_CHECK_EQ(r[3], req.op);
            FUZZ_CHECK_EQ(r[4] | r[5] << 8, req.word2);
            expected = a.empty() ? GX_ERR_NO_ANSWER : a.size() < 2 ? 1 : status_of(a);
        }
        FUZZ_CHECK_EQ(result, expected);
    }

    void list()
    {
        gx_dev devs[GX_MAX_LIST + 1];
        std::memset(devs, 0x5C, sizeof devs);
        const int n = gx_dev_list(devs);
        // Enumeration found the HID device first, then the serial port.
        FUZZ_CHECK_EQ(n, 2);
        FUZZ_CHECK_EQ(devs[0].kind, GX_HID);
        FUZZ_CHECK_EQ(devs[1].kind, GX_SERIAL);
        FUZZ_CHECK(std::memchr(devs[0].name, 0, sizeof devs[0].name) != nullptr);
        FUZZ_CHECK(std::strcmp(devs[1].name, fuzzline::kSerialPort) == 0);
        FUZZ_CHECK_EQ(devs[2].kind, 0x5C5C5C5C);
        FUZZ_CHECK(!hid || name == devs[0].name);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // USB strings are turned into the locale's multibyte text: UTF-8 has the most to go
    // wrong in it.
    if (!std::setlocale(LC_ALL, "C.UTF-8"))
        std::setlocale(LC_ALL, "");
    // No descriptor to read: writes go out unpadded.
    gx::hid_set_sysfs_root("/nonexistent-sysfs-for-fuzzing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzReader in(data, size);
    const bool hid = in.byte() & 1;
    std::wstring serial;
    for (int n = in.byte() % 16; n > 0; --n)
        serial.push_back(wchar_t(in.le16()));
    fuzzline::reset(serial);

    FUZZ_CHECK_EQ(gx_init(), 1);
    FUZZ_CHECK_EQ(fuzzline::hid_layer_users(), 0);
    gx_dev devs[GX_MAX_LIST];
    FUZZ_CHECK_EQ(gx_dev_list(devs), 2);
    Session s{in, hid, hid ? std::string(devs[0].name) : std::string(fuzzline::kSerialPort)};
    s.list();

    while (!in.empty()) {
        const uint8_t op = in.byte();
        const int h = (op & 0x80) ? ((op & 0x40) ? GX_MAX_DEVICES : -1) : (s.handle >= 0 ? s.handle : 0);
        switch (op % 7) {
        case 0: s.open(); break;
        case 1: s.r_info(h); break;
        case 2: s.r_param(h); break;
        case 3: s.w_param(h); break;
        case 4: s.relay(h); break;
        case 5: s.close(h); break;
        default: s.list(); break;
        }
    }

    gx_deinit();
    FUZZ_CHECK_EQ(fuzzline::open_serial_ports(), 0);
    FUZZ_CHECK_EQ(fuzzline::open_hid_devices(), 0);
    FUZZ_CHECK_EQ(fuzzline::hid_layer_users(), 0);
    gx_dev none[GX_MAX_LIST];
    FUZZ_CHECK_EQ(gx_dev_list(none), 0);
    return 0;
}
