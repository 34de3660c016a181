// Devices on a serial port or USB HID, reached through the device library: what it found at
// start, and one exchange at a time. A device is opened for each exchange and closed at its
// end, never held open between them, so another program (or a replugged cable) finds it
// free.
#pragma once

#include "gx.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <functional>

class LocalDevices
{
public:
    // Starts the library and takes its list (at most GX_MAX_LIST devices). While the object
    // lives, the library's trace lines (GX_TRACE set in the environment) go to `on_trace`
    // when one is given, instead of standard error.
    explicit LocalDevices(std::function<void(const QString &line)> on_trace = {});
    // Ends the library; handles still open are closed by it.
    ~LocalDevices();
    LocalDevices(const LocalDevices &) = delete;
    LocalDevices &operator=(const LocalDevices &) = delete;

    const QVector<gx_dev> &devices() const { return m_devices; }

    // What one exchange did: whether the device opened, and the library's result (0 done).
    struct Outcome {
        bool opened = false;
        int result = GX_ERR_OPEN;
    };
    // `name` is the device's name as listed, byte for byte; `kind` GX_SERIAL or GX_HID.
    Outcome read_param(int kind, const QByteArray &name, gx_param *param) const;
    Outcome write_param(int kind, const QByteArray &name, const gx_param &param) const;

private:
    QVector<gx_dev> m_devices;
    std::function<void(const QString &line)> m_on_trace;
};
