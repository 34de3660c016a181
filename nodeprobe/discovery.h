// Finding and configuring devices on one network by multicast: the endpoint (bound once,
// joined on one adapter at a time), the search and write requests, and every answer the
// devices send, turned into signals. The window and gxtool are views of it: neither reads
// a datagram itself, so both put the same bytes on the wire and read answers by the same
// rules.
//
// Signals are emitted from inside the socket's readyRead handling, one datagram after the
// other and in arrival order, so a view that logs as it is told keeps that order.
#pragma once

#include "gx.h"
#include "hostnet.h"

#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QUdpSocket;
struct ReceivedDatagram;

// The engine's traces ("recv ..." per datagram, "result: ..." for a non-zero status). On
// for debug builds and tests; a command-line run turns them off.
Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

// Why answers cannot reach the engine. The views word it (the window in its languages).
struct ListenProblem {
    enum Kind {
        None, // bound and joined (or not yet asked to join)
        Bind, // the port could not be bound: no answers at all
        Join, // the group could not be joined on the adapter: no answers sent to the group
    };
    Kind kind = None;
    quint16 port = 0;
    QString interface_name; // the adapter's human name, for Join
    QString error;          // the system's own words
};

class Discovery : public QObject
{
    Q_OBJECT

public:
    // Bytes the socket asks the kernel to queue: a search on a large network is answered by
    // every device at once, about a kilobyte of buffer per answer.
    static constexpr int RECEIVE_BUFFER = 4 * 1024 * 1024;

    // Why a datagram led to nothing.
    enum class Drop {
        Empty,       // no bytes, so no command code
        OwnEcho,     // sent from one of this host's addresses
        Incomplete,  // a block answer (0x03 or 0x05) shorter than 34 bytes
        UnknownCode, // a code this program does not act on
    };
    Q_ENUM(Drop)

    explicit Discovery(QObject *parent = nullptr);
    ~Discovery() override;

    // Binds the port (shared, so a second copy of a tool can use it too) and sets the
    // socket's options. False when the port cannot be bound: listen_failed has been
    // emitted and listen_problem() says why.
    bool open();

    // Datagrams from these addresses are our own requests heard back and are dropped.
    void set_own_addresses(const QList<quint32> &addresses) { m_own = addresses; }

    // Makes `iface` the one adapter the group is joined on and requests leave through.
    // Another address of the adapter already joined changes nothing. Leaves the group on
    // the previous adapter first. False (and listen_failed) when the join is refused; an
    // adapter the system does not have, or a port that is not bound, is taken as the
    // current one but nothing is joined.
    bool join(const NetIface &iface);
    const NetIface &interface() const { return m_iface; }

    const ListenProblem &listen_problem() const { return m_problem; }

    // The search request (every device answers with its block).
    void search();
    // The write request carrying `param`; the device with its serial number takes it.
    void write(const gx_param &param);

    // Devices by key (serial number and sender address), as the last answers left them.
    const QMap<quint64, gx_param> &devices() const { return m_devices; }
    gx_param device(quint64 key) const { return m_devices.value(key, gx_param{}); }
    // Files a block the caller learned some other way (a local device's read).
    void remember(quint64 key, const gx_param &param) { m_devices.insert(key, param); }
    void forget_all() { m_devices.clear(); }

    // For one engine per adapter, all on the one port: a datagram that came in on another
    // adapter than this engine's is not this engine's to handle. One sent to the group is
    // dropped (that adapter's engine has its own copy); one sent to this host's address
    // reaches only one of the sockets that share the port, so it goes to `elsewhere` with
    // the index of the interface it came in on. Unset (one engine on the host), every
    // datagram is handled here, wherever it came in.
    using Elsewhere = std::function<void(int interface_index, const QByteArray &datagram, quint32 from)>;
    void set_elsewhere(Elsewhere elsewhere) { m_elsewhere = std::move(elsewhere); }

    // The receive buffer the kernel granted (net.core.rmem_max caps the request).
    int receive_buffer_size() const;

    // Handles one datagram as if it had arrived from `from` (an IPv4 number, 0 when the
    // sender is not IPv4). The socket's own datagrams come this way; so can others'.
    void handle_datagram(const QByteArray &datagram, quint32 from);

signals:
    // A block answer from `from`; `is_new` when its key was not known before.
    void device_seen(quint64 key, quint32 from, const gx_param &param, bool is_new, bool via_multicast);
    // A write answer: the block of the last write request is now filed under the sender.
    void write_done(quint32 from, int status, bool via_multicast);
    // A relay answer; `operation` is byte 3 as a signed number (0 when absent).
    void relay_done(quint32 from, int operation, bool via_multicast);
    void dropped(quint32 from, int code, int length, Discovery::Drop reason);
    void listen_failed(const ListenProblem &problem);

private:
    void on_ready_read();
    void take(const QByteArray &datagram, quint32 from, quint16 port, int interface_index,
              quint32 destination);
    void send(const QByteArray &request);

    QUdpSocket *m_udp = nullptr;
    QList<quint32> m_own;
    Elsewhere m_elsewhere;
    // Room for a burst taken off the socket in one call.
    std::vector<char> m_burst;
    std::vector<ReceivedDatagram> m_batch;
    NetIface m_iface;
    ListenProblem m_problem;
    QMap<quint64, gx_param> m_devices;
    // The block of the last write request: a write answer files it under its sender.
    gx_param m_written{};
};
