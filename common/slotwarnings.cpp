#include "slotwarnings.h"

#include <QString>
#include <QtGlobal>

namespace {

QtMessageHandler g_next = nullptr;

void filter(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg &&
        message.startsWith(QLatin1String("QMetaObject::connectSlotsByName: No matching signal for on_")))
        return;
    g_next(type, context, message);
}

} // namespace

void quiet_slot_name_warnings()
{
    if (!g_next)
        g_next = qInstallMessageHandler(filter);
}
