// Output report lengths from a HID report descriptor, and where hidraw keeps a device's
// descriptor. No hidapi here: bytes in, a number out, so it is tested on descriptors
// alone.
//
// Why the library needs this: hidapi's Windows backend pads every write to the output
// report length the device declares, so the devices have only ever received whole
// reports. hidapi's hidraw backend writes exactly the bytes it is given, so on Linux the
// library pads them itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gx {

enum : long {
    DESCRIPTOR_MALFORMED = -1, // truncated, unbalanced, or a value out of range
};

// The number of data bytes (without the report ID byte) of output report `report_id`:
// Report Size x Report Count of every Output item of that report, rounded up to whole
// bytes. Report ID 0 is the report of a descriptor that numbers none (or of the items
// before its first Report ID). 0 when no Output item belongs to that report;
// DESCRIPTOR_MALFORMED when the descriptor cannot be read to its end, or declares a
// report longer than the kernel would accept.
long hid_output_report_length(const uint8_t *desc, size_t size, unsigned report_id);

// Reads the report descriptor the kernel publishes for the hidraw node at `dev_path`:
// /dev/hidrawN -> <sysfs root>/hidrawN/device/report_descriptor. False when there is
// none to read.
bool hid_read_report_descriptor(const char *dev_path, std::vector<uint8_t> &out);

// Where hidraw nodes are described: /sys/class/hidraw, unless a test points elsewhere.
// Null restores the default.
void hid_set_sysfs_root(const char *dir);

} // namespace gx
