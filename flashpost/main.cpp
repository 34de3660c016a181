#include "console.h"
#include "widget.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    console_enable_vt();
    QApplication app(argc, argv);
    Widget w;
    w.show();
    return app.exec();
}
