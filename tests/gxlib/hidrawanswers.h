// What Debian 12's hidapi hidraw backend (libhidapi-hidraw0 0.13.1) answers to the calls
// that need no device. tst_gxreal asks the real library, tst_gxhid the stand-in, so the
// stand-in cannot drift from what ships.
#pragma once

#include <hidapi.h>

#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstring>

namespace gxtest {

// Appends "<step>: <result> "<hid_error(dev)>"" to `wrong` when either differs.
inline void expectHid(QStringList &wrong, const char *step, long result, long wantResult,
                      const QString &wantError, hid_device *dev = nullptr)
{
    const wchar_t *text = hid_error(dev);
    const QString error = text ? QString::fromWCharArray(text) : QStringLiteral("(null)");
    if (result != wantResult || error != wantError)
        wrong << QStringLiteral("%1: %2 \"%3\"").arg(step).arg(result).arg(error);
}

// Runs the calls in order; returns the answers that differ from the real library's.
inline QStringList hidrawAnswersWithoutDevice()
{
    QStringList wrong;
    expectHid(wrong, "hid_init", hid_init(), 0, "Success");
    // No vendor uses this pair, so nothing is found on any machine.
    hid_device_info *none = hid_enumerate(0xFFFF, 0xFFFE);
    expectHid(wrong, "hid_enumerate finds nothing", none != nullptr, 0,
              "No HID devices with requested VID/PID found in the system.");
    hid_free_enumeration(none);
    const char *missing = "/dev/hidraw-gx-none";
    const QString notFound =
        QStringLiteral("Failed to open a device with path '%1': %2").arg(missing, std::strerror(ENOENT));
    expectHid(wrong, "hid_open_path of a missing node", hid_open_path(missing) != nullptr, 0, notFound);
    expectHid(wrong, "hid_init forgets the error", hid_init(), 0, "Success");
    expectHid(wrong, "hid_open_path again", hid_open_path(missing) != nullptr, 0, notFound);
    expectHid(wrong, "hid_exit forgets the error", hid_exit(), 0, "Success");
    hid_close(nullptr); // allowed, does nothing
    return wrong;
}

} // namespace gxtest
