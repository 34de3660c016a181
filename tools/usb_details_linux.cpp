// The device's own attributes in sysfs: its node's device number leads to its place in the
// device tree, and the USB device is the first parent that has a vendor and product.
#include "usb_details_sysfs.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace {

std::optional<std::string> attribute(const std::string &folder, const char *name)
{
    std::ifstream in(folder + "/" + name);
    std::string value;
    if (!in || !std::getline(in, value))
        return std::nullopt;
    return value;
}

std::optional<uint16_t> hex_id(const std::optional<std::string> &text)
{
    if (!text || text->empty() || text->size() > 4)
        return std::nullopt;
    char *end = nullptr;
    const unsigned long value = std::strtoul(text->c_str(), &end, 16);
    if (*end != '\0')
        return std::nullopt;
    return uint16_t(value);
}

} // namespace

usb_details usb_details_in_sysfs(const std::string &sys_root, unsigned major, unsigned minor)
{
    usb_details details;
    const std::string link = sys_root + "/dev/char/" + std::to_string(major) + ":" + std::to_string(minor);
    char resolved[PATH_MAX];
    if (!::realpath(link.c_str(), resolved))
        return details;
    // Not beyond the devices folder: whatever lies above it is no device.
    const std::string top = sys_root + "/devices";
    char top_resolved[PATH_MAX];
    const std::string stop = ::realpath(top.c_str(), top_resolved) ? top_resolved : top;
    for (std::string folder = resolved;
         folder.size() > stop.size() && folder.compare(0, stop.size(), stop) == 0;
         folder.erase(folder.rfind('/'))) {
        const std::optional<uint16_t> vendor = hex_id(attribute(folder, "idVendor"));
        const std::optional<uint16_t> product = hex_id(attribute(folder, "idProduct"));
        if (!vendor || !product)
            continue;
        details.vendor_id = vendor;
        details.product_id = product;
        std::optional<std::string> serial = attribute(folder, "serial");
        if (serial && !serial->empty())
            details.serial = std::move(serial);
        break;
    }
    return details;
}

usb_details usb_details_of(const std::string &device)
{
    struct stat st;
    if (::stat(device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return usb_details();
    return usb_details_in_sysfs("/sys", major(st.st_rdev), minor(st.st_rdev));
}
