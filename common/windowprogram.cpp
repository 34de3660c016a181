/*
 * Covers both sides of constructing the QApplication: the version scan uses plain C calls because
 * no application object exists yet, and the message filter goes in ahead of the window's
 * connections.
 */
#include "windowprogram.h"

#include "app_icon.h"
#include "slotwarnings.h"

#include <cstdio>
#include <cstring>

bool window_program_version(int argc, char **argv, const WindowProgram &program)
{
    // Starts at 1 to skip the program's own name; the match is exact, so `--version=1` does not
    // count.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s (mirelo) %s\n", program.name, program.version);
            return true;
        }
    }
    return false;
}

void window_program_before(const WindowProgram &program) { quiet_slot_name_warnings(program.by_hand_slots); }

void window_program_after(const WindowProgram &program)
{
    QApplication::setApplicationVersion(QString::fromLatin1(program.version));
    // Wayland compositors match the window to its menu entry (and its icon) by this name.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(program.app_id));
    QApplication::setWindowIcon(app_window_icon(QString::fromLatin1(program.app_id)));
}
