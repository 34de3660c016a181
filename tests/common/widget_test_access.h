// What tests need of flashpost's window beyond its form, which they reach by object name:
// the engines behind its two tabs, the paths its fields last confirmed, and the seams that
// stand in for hardware. The window declares this class its friend, so none of it is part
// of the surface the program uses.
#pragma once

#include "widget.h"

#include <QList>
#include <QPair>
#include <QString>

class WidgetTestAccess
{
public:
    // The Serial Upgrade tab's session: its image, erase size and worker signals.
    static SerialUpgrade &serial(const Widget &w) { return *w.m_serial; }
    // The OTA tab's engine: serving state, sessions and image.
    static OtaEngine &ota(const Widget &w) { return *w.m_ota; }

    static QString serial_path(const Widget &w) { return w.m_serial_path; }
    static QString ota_path(const Widget &w) { return w.m_ota_path; }

    // Replaces the port list taken at start-up (name, description) and refills the box,
    // selecting the first entry. Qt lists only real serial devices, so this is how a test
    // offers a pseudo-terminal.
    static void set_serial_ports(Widget &w, const QList<QPair<QString, QString>> &ports)
    {
        QList<Widget::SerialPortEntry> entries;
        for (const auto &port : ports)
            entries.append({port.first, port.second});
        w.set_serial_ports(entries);
    }
    // 1 shows the manual buttons, their notice and Stop, and hides Upgrade; the program
    // keeps 0.
    static void set_manual_mode(Widget &w, int manual_mode)
    {
        w.m_manual_mode = manual_mode;
        w.apply_manual_mode();
    }
    static bool erase_progress_running(const Widget &w) { return w.m_erase_timer != nullptr; }
};
