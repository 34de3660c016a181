// The device on the far side of the gx_answer fuzz target: stand-ins for the libserialport
// and hidapi calls of the device access library (gx_line.cpp) that answer every request
// with bytes the target chose, taken from the fuzzer's input. Nothing waits: a read finds
// what the device put on the line, or times out at once.
//
// Serial: the answer goes on the line when the request has been written; a split answer's
// second piece arrives after the read's time-out and is flushed by the next exchange, as
// on a slow device. HID: the answer is an input report; a split answer is two reports,
// and the second one is still queued for the next read, as hidraw would keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzline {

constexpr const char *kSerialPort = "ttyFUZZ0";
constexpr const char *kHidPath = "/dev/hidrawFUZZ";

// Back to nothing listed as open and nothing queued; the HID device's serial number.
void reset(const std::wstring &hid_serial);

// The answer the device gives to the next request it receives. `split_at` 0: in one
// piece; otherwise cut after that many bytes.
void answer_next(const std::vector<uint8_t> &bytes, size_t split_at);

// The last request the device received (HID: the report without its ID byte) and what
// the library's last read of an answer got.
const std::vector<uint8_t> &last_request();
const std::vector<uint8_t> &last_read();
int requests_received();
int reads();

// Resources the library holds now.
int open_serial_ports();
int open_hid_devices();
int hid_layer_users(); // hid_init calls not yet matched by hid_exit

} // namespace fuzzline
