/*
 * Chains a filter in front of the message handler already in place; messages it does not drop go
 * on unchanged.
 */
#include "slotwarnings.h"

#include <QString>
#include <QtGlobal>

namespace {

const QString g_prefix = QStringLiteral("QMetaObject::connectSlotsByName: No matching signal for ");
QtMessageHandler g_next = nullptr;
QStringList g_slots;

void filter(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(g_prefix) &&
        g_slots.contains(message.mid(g_prefix.size())))
        return;
    g_next(type, context, message);
}

} // namespace

void quiet_slot_name_warnings(const QStringList &slots)
{
    g_slots = slots;
    // A second install would make `filter` its own successor and recurse without end, so later
    // calls just replace the list.
    if (!g_next)
        g_next = qInstallMessageHandler(filter);
}
