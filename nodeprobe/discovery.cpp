#include "discovery.h"

#include "deviceparam.h"
#include "mcmessage.h"

#include "platform.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

namespace {

// Datagrams taken off the socket per system call, and the room for each: an answer is 34
// bytes, and no datagram the program acts on is longer than a few hundred.
constexpr int BATCH = 64;
constexpr size_t SLOT = 2048;
// Qt's own read takes a datagram whole up to this size.
constexpr qint64 LARGEST = 65536;

bool is_multicast(quint32 address) { return (address >> 28) == 0xE; }

} // namespace

Q_LOGGING_CATEGORY(lcDiscovery, "nodeprobe.discovery")

Discovery::Discovery(QObject *parent)
    : QObject(parent), m_udp(new QUdpSocket(this)), m_burst(BATCH * SLOT), m_batch(BATCH)
{
    for (int i = 0; i < BATCH; ++i) {
        m_batch[size_t(i)].data = reinterpret_cast<unsigned char *>(m_burst.data()) + size_t(i) * SLOT;
        m_batch[size_t(i)].capacity = SLOT;
    }
    connect(m_udp, &QUdpSocket::readyRead, this, &Discovery::on_ready_read);
}

Discovery::~Discovery() = default;

bool Discovery::open()
{
    // Sharing takes both sides: a socket that holds the port without it (the device
    // library's UDP socket is one) keeps this one off, and nothing could be found.
    if (!m_udp->bind(QHostAddress::AnyIPv4, mc::PORT,
                     QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        m_problem = ListenProblem{ListenProblem::Bind, mc::PORT, QString(), m_udp->errorString()};
        emit listen_failed(m_problem);
        return false;
    }
    // Our own requests must not come back as answers.
    m_udp->setSocketOption(QAbstractSocket::MulticastLoopbackOption, 0);
    m_udp->setSocketOption(QAbstractSocket::MulticastTtlOption, mc::TTL);
    // Every device answers a search at the same moment; the default buffer holds a few
    // hundred answers and the kernel drops the rest while the program is busy.
    m_udp->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, RECEIVE_BUFFER);
    return true;
}

bool Discovery::join(const NetIface &iface)
{
    if (m_iface.valid && iface.index == m_iface.index)
        return m_problem.kind != ListenProblem::Join;
    const bool bound = m_udp->state() == QAbstractSocket::BoundState;
    if (m_iface.valid && bound) {
        const QNetworkInterface old = QNetworkInterface::interfaceFromIndex(m_iface.index);
        if (old.isValid())
            m_udp->leaveMulticastGroup(mc::group(), old);
    }
    m_iface = iface;
    // An adapter the system no longer has (or one a test made up) cannot be joined: an
    // invalid interface would make Qt join on whatever the routing table picks. Without
    // the port there is nothing to join, and the bind failure was reported already.
    const QNetworkInterface system = QNetworkInterface::interfaceFromIndex(iface.index);
    if (!system.isValid() || !bound)
        return false;
    bool joined = m_udp->joinMulticastGroup(mc::group(), system);
    if (joined) {
        m_problem = ListenProblem{};
    } else {
        m_problem = ListenProblem{ListenProblem::Join, mc::PORT, iface.human_name, m_udp->errorString()};
        emit listen_failed(m_problem);
    }
    m_udp->setMulticastInterface(system);
    return joined;
}

void Discovery::search() { send(mc::search_request()); }

void Discovery::write(const gx_param &param)
{
    m_written = param;
    send(mc::write_request(param));
}

void Discovery::send(const QByteArray &request)
{
    // A failed send shows as no answers; the protocol has nothing else to report it by.
    m_udp->writeDatagram(request, mc::group(), mc::PORT);
}

int Discovery::receive_buffer_size() const
{
    return m_udp->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
}

void Discovery::on_ready_read()
{
    // Drained to the last datagram: readyRead comes once for a whole burst of answers, a
    // thousand devices answering one search at once. Qt's own read goes first each time
    // round, because only it re-arms the socket's read notifier: a socket read past Qt alone
    // hears its first burst and then nothing more. The rest of the burst is then taken in
    // batches of one system call each, while the network still delivers it.
    const intptr_t fd = intptr_t(m_udp->socketDescriptor());
    while (m_udp->hasPendingDatagrams()) {
        const QNetworkDatagram first = m_udp->receiveDatagram(LARGEST);
        if (!first.isValid())
            break; // nothing could be taken off the queue; the next readyRead retries
        bool ipv4 = false;
        const quint32 from = first.senderAddress().toIPv4Address(&ipv4);
        take(first.data(), ipv4 ? from : 0, quint16(first.senderPort()), int(first.interfaceIndex()),
             first.destinationAddress().toIPv4Address());
        for (;;) {
            const int n = socket_receive_batch(fd, m_batch.data(), BATCH);
            for (int i = 0; i < n; ++i) {
                const ReceivedDatagram &d = m_batch[size_t(i)];
                // A longer datagram than the slot is handled by its first bytes, all
                // that any answer has.
                const int kept = int(std::min(d.length, d.capacity));
                take(QByteArray::fromRawData(reinterpret_cast<const char *>(d.data), kept), d.from,
                     d.from_port, d.arrival_interface, d.destination);
            }
            if (n < BATCH)
                break; // drained, or no batch reading here: Qt reads the next one
        }
    }
}

void Discovery::take(const QByteArray &datagram, quint32 from, quint16 port, int interface_index,
                     quint32 destination)
{
    qCDebug(lcDiscovery).noquote()
        << QStringLiteral("recv %1:%2:%3").arg(ipv4_text(from)).arg(port).arg(datagram.size());
    if (m_elsewhere && interface_index != 0 && m_iface.valid && interface_index != m_iface.index) {
        if (!is_multicast(destination))
            m_elsewhere(interface_index, datagram, from);
        return;
    }
    handle_datagram(datagram, from);
}

void Discovery::handle_datagram(const QByteArray &datagram, quint32 from)
{
    const mc::Answer answer = mc::read_answer(datagram);
    if (answer.status != mc::ERR_SUCCESS)
        qCDebug(lcDiscovery).noquote() << QStringLiteral("result: %1 !=ERR_SUCCESS").arg(answer.status);

    if (from != 0 && m_own.contains(from)) {
        emit dropped(from, answer.code, answer.length, Drop::OwnEcho);
        return;
    }
    if (answer.empty) {
        emit dropped(from, 0, 0, Drop::Empty);
        return;
    }
    switch (answer.code) {
    case mc::CMD_SEARCH:
    case mc::CMD_R_PARAM: {
        if (!answer.has_param) {
            // A block cut short would list a device with made-up settings.
            emit dropped(from, answer.code, answer.length, Drop::Incomplete);
            return;
        }
        const quint64 key = device_key(answer.param.sn, from);
        const bool is_new = !m_devices.contains(key);
        m_devices.insert(key, answer.param);
        emit device_seen(key, from, answer.param, is_new, answer.code == mc::CMD_SEARCH);
        return;
    }
    case mc::CMD_MC_W_PARAM:
    case mc::CMD_W_PARAM:
        m_devices.insert(device_key(m_written.sn, from), m_written);
        emit write_done(from, answer.status, answer.code == mc::CMD_MC_W_PARAM);
        return;
    case mc::CMD_MC_RELAY:
    case mc::CMD_RELAY: emit relay_done(from, answer.relay_op, answer.code == mc::CMD_MC_RELAY); return;
    default: emit dropped(from, answer.code, answer.length, Drop::UnknownCode); return;
    }
}
