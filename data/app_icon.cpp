#include "app_icon.h"

#include <QDir>
#include <QFileInfo>

QIcon app_window_icon(const QString &app_id)
{
    // One file per rendered size; naming no size makes QIcon read each file's own.
    QIcon built_in;
    const QDir dir(QStringLiteral(":/app-icons/") + app_id);
    for (const QFileInfo &file : dir.entryInfoList(QDir::Files))
        built_in.addFile(file.filePath());
    return QIcon::fromTheme(app_id, built_in);
}
