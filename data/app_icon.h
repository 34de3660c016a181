// The window icon of a program.
#pragma once

#include <QIcon>
#include <QString>

// The icon the installed icon theme has under `app_id` (the name the program's menu entry
// shows), so window and menu agree and follow the theme; where the theme has none (a run
// from the build folder, a prefix the theme does not search), the copy built into the
// program at every size it was rendered at.
QIcon app_window_icon(const QString &app_id);
