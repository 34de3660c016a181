#include "qpath.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

void QPath::dragEnterEvent(QDragEnterEvent *event)
{
    // Only file drops: plain text dragged in would be inserted at the cursor and leave a
    // path nobody typed.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void QPath::dropEvent(QDropEvent *event)
{
    const QMimeData *data = event->mimeData();
    if (!data->hasUrls() || data->urls().isEmpty())
        return;
    const QString path = data->urls().first().toLocalFile();
    setText(path);
    event->acceptProposedAction();
    emit do_path(path);
}
