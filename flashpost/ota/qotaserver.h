// The OTA listening server: hands every accepted connection to the window as a bare
// descriptor, so that each session can own its connection in its own thread.
#pragma once

#include "ota_types.h"

#include <QTcpServer>

class QOtaServer : public QTcpServer
{
    Q_OBJECT

public:
    explicit QOtaServer(QObject *parent = nullptr);

signals:
    void do_new_client(sock_t socket_descriptor);

protected:
    // Never makes a socket object and never queues a pending connection: the receiver of
    // do_new_client owns the descriptor from here on and must close it.
    void incomingConnection(qintptr socket_descriptor) override;
};
