// HID report descriptor items (HID 1.11, 6.2.2): only what decides the length of an
// output report is followed; everything else is stepped over.
#include "hiddescriptor.h"

#include "../src/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace gx {

namespace {

// Limits the Linux HID core puts on a descriptor before it binds the device, so whatever
// passes them could have come from a real hidraw node.
const size_t MAX_DESCRIPTOR = 4096;           // HID_MAX_DESCRIPTOR_SIZE
const uint32_t MAX_REPORT_SIZE = 256;         // bits of one field
const uint32_t MAX_REPORT_COUNT = 12288;      // HID_MAX_USAGES
const uint32_t MAX_REPORT_ID = 255;           // 0 is reserved: it means "not numbered"
const unsigned long MAX_REPORT_BYTES = 16383; // HID_MAX_BUFFER_SIZE less the ID byte
const int GLOBAL_STACK = 4;                   // HID_GLOBAL_STACK_SIZE

// Short item prefix: bits 0-1 data size (0, 1, 2 or 4 bytes), 2-3 type, 4-7 tag.
enum : uint8_t { TYPE_MAIN = 0, TYPE_GLOBAL = 1 };
enum : uint8_t { MAIN_OUTPUT = 9, MAIN_COLLECTION = 10, MAIN_END_COLLECTION = 12 };
enum : uint8_t {
    GLOBAL_REPORT_SIZE = 7,
    GLOBAL_REPORT_ID = 8,
    GLOBAL_REPORT_COUNT = 9,
    GLOBAL_PUSH = 10,
    GLOBAL_POP = 11
};
// A long item: this prefix, a data size byte, a tag byte, then the data. No long item
// tags are defined, so their data is skipped.
const uint8_t LONG_ITEM = 0xFE;

// The global items that count, saved and restored whole by Push and Pop.
struct Globals {
    uint32_t report_size = 0;
    uint32_t report_count = 0;
    uint32_t report_id = 0;
};

const char *const SYSFS_HIDRAW = "/sys/class/hidraw";

std::string &sysfs_root()
{
    static std::string root = SYSFS_HIDRAW;
    return root;
}

} // namespace

long hid_output_report_length(const uint8_t *desc, size_t size, unsigned report_id)
{
    if (!desc || size == 0 || report_id > MAX_REPORT_ID)
        return DESCRIPTOR_MALFORMED;
    Globals globals;
    Globals stack[GLOBAL_STACK];
    int pushed = 0;
    unsigned long collections = 0;
    unsigned long long bits = 0;

    size_t i = 0;
    while (i < size) {
        const uint8_t prefix = desc[i++];
        if (prefix == LONG_ITEM) {
            if (size - i < 2 || size - i - 2 < desc[i])
                return DESCRIPTOR_MALFORMED;
            i += 2 + desc[i];
            continue;
        }
        const size_t len = (prefix & 3) == 3 ? 4 : prefix & 3;
        if (size - i < len)
            return DESCRIPTOR_MALFORMED;
        uint32_t value = 0; // every value followed here is unsigned
        for (size_t b = 0; b < len; ++b)
            value |= uint32_t(desc[i + b]) << (8 * b);
        i += len;

        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;
        if (type == TYPE_GLOBAL) {
            switch (tag) {
            case GLOBAL_REPORT_SIZE:
                if (value > MAX_REPORT_SIZE)
                    return DESCRIPTOR_MALFORMED;
                globals.report_size = value;
                break;
            case GLOBAL_REPORT_COUNT:
                if (value > MAX_REPORT_COUNT)
                    return DESCRIPTOR_MALFORMED;
                globals.report_count = value;
                break;
            case GLOBAL_REPORT_ID:
                if (value == 0 || value > MAX_REPORT_ID)
                    return DESCRIPTOR_MALFORMED;
                globals.report_id = value;
                break;
            case GLOBAL_PUSH:
                if (pushed == GLOBAL_STACK)
                    return DESCRIPTOR_MALFORMED;
                stack[pushed++] = globals;
                break;
            case GLOBAL_POP:
                if (pushed == 0)
                    return DESCRIPTOR_MALFORMED;
                globals = stack[--pushed];
                break;
            }
        } else if (type == TYPE_MAIN) {
            switch (tag) {
            case MAIN_OUTPUT:
                if (globals.report_id == report_id) {
                    bits += uint64_t(globals.report_size) * globals.report_count;
                    if ((bits + 7) / 8 > MAX_REPORT_BYTES)
                        return DESCRIPTOR_MALFORMED;
                }
                break;
            case MAIN_COLLECTION: ++collections; break;
            case MAIN_END_COLLECTION:
                if (collections == 0)
                    return DESCRIPTOR_MALFORMED;
                --collections;
                break;
            }
        }
        // Local items and reserved types do not change a report's length.
    }
    if (collections != 0)
        return DESCRIPTOR_MALFORMED;
    return long((bits + 7) / 8);
}

bool hid_read_report_descriptor(const char *dev_path, std::vector<uint8_t> &out)
{
    out.clear();
    if (!dev_path)
        return false;
    const char *slash = std::strrchr(dev_path, '/');
    const char *node = slash ? slash + 1 : dev_path;
    if (!*node || !std::strcmp(node, ".") || !std::strcmp(node, ".."))
        return false;
    const std::string file = sysfs_root() + "/" + node + "/device/report_descriptor";
    std::FILE *f = std::fopen(file.c_str(), "rbe");
    if (!f) {
        trace("hid descriptor", "%s: %s", file.c_str(), std::strerror(errno));
        return false;
    }
    uint8_t buf[MAX_DESCRIPTOR + 1];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    const int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (err || n == 0 || n > MAX_DESCRIPTOR) {
        trace("hid descriptor", "%s: %s", file.c_str(),
              err      ? std::strerror(err)
              : n == 0 ? "empty"
                       : "longer than a descriptor can be");
        return false;
    }
    out.assign(buf, buf + n);
    return true;
}

void hid_set_sysfs_root(const char *dir) { sysfs_root() = dir ? dir : SYSFS_HIDRAW; }

} // namespace gx
