// Where a widget or layout of a built form sits: shared by the windows' form tests.
#pragma once

#include <QLayout>
#include <QWidget>

namespace formcheck {

// Index of `item` (a widget or a layout) within `layout`, or -1.
inline int index_in(QLayout *layout, QObject *item)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *li = layout->itemAt(i);
        if (li->widget() == item || li->layout() == item)
            return i;
    }
    return -1;
}

// The layout below `root` that holds `item`, or null.
inline QLayout *parent_layout(QWidget *root, QObject *item)
{
    for (QLayout *l : root->findChildren<QLayout *>())
        if (index_in(l, item) >= 0)
            return l;
    return nullptr;
}

} // namespace formcheck
