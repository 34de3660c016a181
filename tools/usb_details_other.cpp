// Systems without a device tree to read one device from: Qt's port list is asked.
#include "serial_ports.h"

#include <QSerialPortInfo>

usb_details usb_details_of(const std::string &device)
{
    usb_details details;
    const QString location = QString::fromLocal8Bit(device.c_str());
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        if (info.systemLocation() != location)
            continue;
        if (!info.serialNumber().isEmpty())
            details.serial = info.serialNumber().toStdString();
        if (info.hasVendorIdentifier())
            details.vendor_id = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            details.product_id = info.productIdentifier();
        break;
    }
    return details;
}
