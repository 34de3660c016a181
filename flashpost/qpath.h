// Line edit that takes a file dropped from the desktop as a path.
#pragma once

#include <QLineEdit>

class QPath : public QLineEdit
{
    Q_OBJECT

public:
    using QLineEdit::QLineEdit;

signals:
    void do_path(QString path);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
};
