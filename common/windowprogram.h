// What a window program does around its window, the same for both: --version answered
// before Qt starts (so it works without a display), Qt's warnings about the slots the
// window connects by hand kept quiet, and the application's version, menu-entry name and
// icon set for the desktop.
#pragma once

#include <QApplication>
#include <QStringList>

struct WindowProgram {
    const char *name;          // "flashpost": the --version line's first word
    const char *version;       // the project's version
    const char *app_id;        // the menu entry's (and the icon's) name
    QStringList by_hand_slots; // on_ slots the window connects itself, as Qt names them
};

// True (after printing the line) when the command line asks for --version.
bool window_program_version(int argc, char **argv, const WindowProgram &program);
// Before the QApplication: the slot warnings. After it: version, desktop name, icon.
void window_program_before(const WindowProgram &program);
void window_program_after(const WindowProgram &program);

template <class Window> int run_window_program(int argc, char **argv, const WindowProgram &program)
{
    if (window_program_version(argc, argv, program))
        return 0;
    window_program_before(program);
    QApplication app(argc, argv);
    window_program_after(program);
    Window w;
    w.show();
    return app.exec();
}
