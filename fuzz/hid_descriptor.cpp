// Fuzz target: a USB device's HID report descriptor, as the device access library reads
// it from sysfs to learn how long its output reports must be. Byte 0 picks the report ID
// asked about (0-255); the rest is the descriptor. Besides the documented range of the
// answer, structure must tell: a collection closed once too often spoils any descriptor,
// and an empty collection added at the end changes nothing.
#include "fuzz_support.h"

#include "hiddescriptor.h"

#include <vector>

namespace {

// The kernel's limit on one report's data bytes, which the parser promises to hold to.
constexpr long kMaxReportBytes = 16383;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned report_id = data[0];
    // Exactly the descriptor's bytes, in a block of their own.
    const std::vector<uint8_t> desc(data + 1, data + size);
    const uint8_t *d = desc.empty() ? nullptr : desc.data();

    const long length = gx::hid_output_report_length(d, desc.size(), report_id);
    FUZZ_CHECK(length == gx::DESCRIPTOR_MALFORMED || (length >= 0 && length <= kMaxReportBytes));
    FUZZ_CHECK_EQ(gx::hid_output_report_length(d, desc.size(), report_id), length);
    if (desc.empty())
        FUZZ_CHECK_EQ(length, gx::DESCRIPTOR_MALFORMED);
    if (length < 0)
        return 0;

    std::vector<uint8_t> more = desc;
    more.push_back(0xC0); // End Collection with none open
    FUZZ_CHECK_EQ(gx::hid_output_report_length(more.data(), more.size(), report_id),
                  gx::DESCRIPTOR_MALFORMED);
    more.back() = 0xA1; // Collection (Application) ...
    more.push_back(0x01);
    more.push_back(0xC0); // ... End Collection
    FUZZ_CHECK_EQ(gx::hid_output_report_length(more.data(), more.size(), report_id), length);
    return 0;
}
