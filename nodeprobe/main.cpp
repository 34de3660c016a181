#include "slotwarnings.h"
#include "widget.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    quiet_slot_name_warnings();
    QApplication app(argc, argv);
    Widget w;
    w.show();
    return app.exec();
}
