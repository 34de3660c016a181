/*
 * Signals each accepted descriptor instead of queueing it, so nextPendingConnection() returns
 * null.
 */
#include "qotaserver.h"

QOtaServer::QOtaServer(QObject *parent) : QTcpServer(parent) {}

void QOtaServer::incomingConnection(qintptr socket_descriptor)
{
    emit do_new_client(sock_t(socket_descriptor));
}
