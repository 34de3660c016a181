#include "qiaptool.h"

#include "byteorder.h"
#include "sum16.h"

#include <QFile>
#include <QSerialPort>
#include <QThread>
#include <QTimer>

#include <cstring>

Q_LOGGING_CATEGORY(lcIap, "flashpost.iap")

namespace {

// Pad bytes of a short last block: the erased value of flash, so the pad leaves the
// device's flash as the erase left it. The checksum covers them either way.
constexpr quint8 PAD_BYTE = 0xFF;

} // namespace

QIapTool::QIapTool(QObject *parent) : QObject(parent) {}

QIapTool::~QIapTool() { release(); }

// The port's socket notifiers and the timers may only be torn down in the thread they
// belong to. The owner deletes the worker after its thread has finished, so the worker
// releases everything from that thread's finished() while the thread can still do it.
void QIapTool::watch_thread()
{
    QThread *thread = QThread::currentThread();
    if (thread == m_watched_thread)
        return;
    if (m_watched_thread)
        disconnect(m_watched_thread, &QThread::finished, this, nullptr);
    m_watched_thread = thread;
    connect(
        thread, &QThread::finished, this, [this] { release(); }, Qt::DirectConnection);
    connect(
        thread, &QObject::destroyed, this, [this] { m_watched_thread = nullptr; }, Qt::DirectConnection);
}

void QIapTool::release()
{
    stop_timer();
    close_file();
    m_firmware = nullptr;
    m_firmware_size = 0;
    if (m_serial) {
        if (m_serial->isOpen())
            m_serial->close();
        delete m_serial;
        m_serial = nullptr;
    }
    m_detached = false;
    m_detached_rx.clear();
    m_block_out = false;
    m_answer_due = false;
}

void QIapTool::stop_timer()
{
    if (m_timer) {
        m_timer->stop();
        delete m_timer;
        m_timer = nullptr;
    }
}

void QIapTool::start_timer(int interval_ms, bool single_shot)
{
    stop_timer();
    m_timer = new QTimer;
    // Precise: the retry and block timers are precise anyway (Qt runs coarse timers of up
    // to 20 ms as precise ones), but a coarse quiet wait of IAP_QUIET_MS may end up to 5 %
    // early, and that margin is what it is there for.
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setSingleShot(single_shot);
    m_timer->setInterval(interval_ms);
    connect(m_timer, &QTimer::timeout, this, &QIapTool::on_timeout);
    m_timer->start();
}

void QIapTool::close_file()
{
    if (m_file) {
        if (m_file->isOpen())
            m_file->close();
        delete m_file;
        m_file = nullptr;
    }
}

void QIapTool::discard_input()
{
    if (m_serial)
        m_serial->clear(QSerialPort::AllDirections);
    m_detached_rx.clear();
}

// A write or read-back between blocks has nothing out to be answered: whatever comes now
// (a repeated echo, the rest of an answer already taken) must not be counted for the
// block that goes out next, or a block never sent would pass as written.
void QIapTool::drop_unasked()
{
    discard_input();
    m_rx_len = 0;
    qCDebug(lcIap, "on_ready_read unasked m_buffer[0]=%x", m_buffer[0]);
}

bool QIapTool::input_waiting() const
{
    if (m_detached)
        return !m_detached_rx.isEmpty();
    return m_serial && m_serial->isOpen() && m_serial->bytesAvailable() > 0;
}

qint64 QIapTool::read_input(char *dest, qint64 room)
{
    if (!m_detached)
        return m_serial->read(dest, room);
    const int n = int(qMin(room, qint64(m_detached_rx.size())));
    std::memcpy(dest, m_detached_rx.constData(), size_t(n));
    m_detached_rx.remove(0, n);
    return n;
}

void QIapTool::open_detached()
{
    m_rx_len = 0;
    release();
    m_detached = true;
}

void QIapTool::receive(const QByteArray &bytes)
{
    if (!m_detached)
        return;
    m_detached_rx += bytes;
    on_ready_read();
}

void QIapTool::send(const void *data, int length)
{
    if (!m_serial || !m_serial->isOpen())
        return;
    m_serial->write(static_cast<const char *>(data), length);
    m_serial->flush();
}

void QIapTool::send_byte(quint8 code) { send(&code, 1); }

quint32 QIapTool::answer_value() const { return get_le32(m_buffer + 1); }

// A port that was open but is closed now went away under us: the command cannot be sent,
// so it is answered with its failure at once instead of leaving the caller waiting.
bool QIapTool::port_ready(quint32 cmd)
{
    if (m_detached)
        return true;
    if (!m_serial)
        return false;
    if (m_serial->isOpen())
        return true;
    stop_timer();
    m_cmd = cmd;
    m_answer_due = false;
    answer_failure(cmd);
    return false;
}

void QIapTool::answer_failure(quint32 cmd)
{
    switch (cmd) {
    case IAP_REQ: emit do_iap_ack(IAP_ERR_LINE); break;
    case IAP_ERASE:
        // The erase answer is a block count: nothing was erased.
        emit do_iap_erase_ack(0);
        break;
    case IAP_W_BLK:
        m_firmware = nullptr;
        m_firmware_size = 0;
        emit do_iap_w_blk_ack(IAP_ERR_LINE);
        break;
    case IAP_R_BLK:
        close_file();
        emit do_iap_r_blk_ack(IAP_ERR_LINE);
        break;
    case IAP_BLK_CNT: emit do_iap_blk_cnt_ack(IAP_ERR_LINE); break;
    case IAP_END:
        m_cmd = IAP_NONE;
        emit do_iap_end_ack(IAP_ERR_LINE);
        break;
    default: break;
    }
}

// Runs queued after the port reported a fatal error, never inside the port's own calls.
// Closing the port ends its notifications: a vanished device keeps the descriptor
// readable (hang-up) and would otherwise wake the thread without end.
void QIapTool::line_lost(quint32 port_generation)
{
    if (port_generation != m_port_generation || !m_serial || !m_serial->isOpen())
        return;
    qCDebug(lcIap, "on_error line lost: %s", qPrintable(m_serial->errorString()));
    // The closed port stays until exit, so later commands can tell the line went away.
    m_serial->close();
    stop_timer();
    m_rx_len = 0;
    if (m_answer_due) {
        m_answer_due = false;
        answer_failure(m_cmd);
    }
}

void QIapTool::on_iap_enter(QString com_x)
{
    watch_thread();
    m_rx_len = 0;
    release();

    m_serial = new QSerialPort;
    const quint32 generation = ++m_port_generation;
    m_serial->setBaudRate(QSerialPort::Baud115200, QSerialPort::AllDirections);
    m_serial->setDataBits(QSerialPort::Data8);
    m_serial->setStopBits(QSerialPort::OneStop);
    m_serial->setParity(QSerialPort::NoParity);
    m_serial->setFlowControl(QSerialPort::NoFlowControl);
    connect(m_serial, &QSerialPort::readyRead, this, &QIapTool::on_ready_read);
    m_serial->setPortName(com_x);

    if (!m_serial->open(QIODevice::ReadWrite)) {
        emit do_iap_enter_ack(IAP_ERR_OPEN);
        delete m_serial;
        m_serial = nullptr;
        return;
    }
    connect(m_serial, &QSerialPort::errorOccurred, this,
            [this, generation](QSerialPort::SerialPortError error) {
                switch (error) {
                case QSerialPort::ResourceError:
                case QSerialPort::ReadError:
                case QSerialPort::WriteError:
                case QSerialPort::DeviceNotFoundError:
                    // A hang-up repeats its error on every wake-up; one report is enough.
                    if (m_loss_queued == generation)
                        break;
                    m_loss_queued = generation;
                    QMetaObject::invokeMethod(
                        this, [this, generation] { line_lost(generation); }, Qt::QueuedConnection);
                    break;
                default: break;
                }
            });
    m_serial->setBreakEnabled(false);
    discard_input();
    emit do_iap_enter_ack(IAP_OK);
}

void QIapTool::on_iap_exit()
{
    m_rx_len = 0;
    release();
    emit do_iap_exit_ack(IAP_OK);
}

void QIapTool::on_iap_req()
{
    m_rx_len = 0;
    if (!port_ready(IAP_REQ))
        return;
    m_cmd = IAP_REQ;
    m_enter_step = EnterStep::Asking;
    m_blk_total = 0;
    m_blk_count = 0;
    m_blk_len = 0;
    m_answer_due = true;
    start_timer(IAP_REQ_INTERVAL_MS, false);
}

// The device answers every enter request it gets, and a USB adapter hands its answers on
// late, so when the first answer is read more requests are still on their way and their
// answers follow. Read after the erase request, a stale 03 would become the first byte of
// the erase answer; the protocol has no framing to tell them apart. So the retries stop at
// the first answer and the entry is reported only once the line has been quiet for
// IAP_QUIET_MS: every byte until then is an answer to a request of ours and is dropped.
void QIapTool::enter_answered()
{
    m_enter_step = EnterStep::Settling;
    start_timer(IAP_QUIET_MS, true);
}

void QIapTool::enter_settled()
{
    // Bytes that came in after the last readyRead was handled are stale all the same.
    discard_input();
    m_rx_len = 0;
    stop_timer();
    m_answer_due = false;
    emit do_iap_ack(IAP_OK);
}

// The one-byte commands: erase, block count, end.
void QIapTool::send_command(quint32 cmd)
{
    m_rx_len = 0;
    if (!port_ready(cmd))
        return;
    stop_timer(); // a replaced command's retries or pacing end here
    m_cmd = cmd;
    m_answer_due = true;
    send_byte(quint8(cmd));
}

void QIapTool::on_iap_erase() { send_command(IAP_ERASE); }

void QIapTool::on_iap_w_blk(void *firmare, int firmware_size)
{
    m_rx_len = 0;
    if (!port_ready(IAP_W_BLK))
        return;
    m_firmware = static_cast<const quint8 *>(firmare);
    m_firmware_size = firmware_size;
    m_cmd = IAP_W_BLK;
    // 64-bit so that sizes near the int limit do not overflow; the result fits an int.
    m_blk_total = qint32((qint64(firmware_size) + IAP_BLK_SIZE - 1) / IAP_BLK_SIZE);
    m_blk_count = 0;
    m_blk_len = 0;
    m_block_out = false;
    m_answer_due = true;
    start_timer(IAP_BLK_INTERVAL_MS, true);
}

void QIapTool::on_iap_blk_cnt() { send_command(IAP_BLK_CNT); }

void QIapTool::on_iap_r_blk(QString bin)
{
    m_rx_len = 0;
    if (!port_ready(IAP_R_BLK))
        return;
    close_file();
    m_file = new QFile(bin);
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        delete m_file;
        m_file = nullptr;
        // The read-back has replaced the pending command even though it ends at once:
        // the retries or the quiet wait of an enter request must not answer later.
        stop_timer();
        m_cmd = IAP_R_BLK;
        m_answer_due = false;
        emit do_iap_r_blk_ack(IAP_ERR_OPEN);
        return;
    }
    m_cmd = IAP_R_BLK;
    // The block total stays: it is whatever the last write, erase or count answer left.
    m_blk_count = 0;
    m_blk_len = 0;
    m_block_out = false;
    m_answer_due = true;
    start_timer(IAP_BLK_INTERVAL_MS, true);
}

void QIapTool::on_iap_end() { send_command(IAP_END); }

void QIapTool::on_timeout()
{
    switch (m_cmd) {
    case IAP_REQ:
        if (m_enter_step == EnterStep::Settling)
            enter_settled();
        else
            send_byte(IAP_REQ);
        break;
    case IAP_W_BLK: send_block(); break;
    case IAP_R_BLK:
        m_rx_len = 0;
        send_byte(IAP_R_BLK);
        m_block_out = true;
        break;
    case IAP_ERASE:
    case IAP_END: break;
    default: qCDebug(lcIap, "on_timeout default bug!"); break;
    }
}

void QIapTool::send_block()
{
    const int c = m_firmware ? qMin(m_firmware_size, qint32(IAP_BLK_SIZE)) : 0;
    if (c <= 0) {
        // The timer stays idle until replaced or released; the caller may free the image.
        m_firmware = nullptr;
        m_firmware_size = 0;
        m_answer_due = false;
        emit do_iap_end_ack(IAP_ERR_EMPTY);
        return;
    }

    quint8 frame[IAP_BUF_SIZE];
    const int n = (c + 3) / 4 * 4;
    std::memcpy(frame + IAP_HDR_SIZE, m_firmware, size_t(c));
    std::memset(frame + IAP_HDR_SIZE + c, PAD_BYTE, size_t(n - c));
    m_blk_len = n;
    put_le32(frame + 4, quint32(n));
    m_firmware += c;
    m_firmware_size -= c;

    frame[0] = IAP_W_BLK;
    frame[1] = 0;
    put_le16(frame + 2, sum16(frame + 4, 4 + n));
    send(frame, IAP_HDR_SIZE + n);
    m_block_out = true;
}

void QIapTool::emit_procent()
{
    if (m_blk_total <= 0)
        return;
    // Integer arithmetic: the value is exact (29 of 100 is 29, never 28.999... cut to 28).
    emit do_procent(int(qint64(m_blk_count) * 100 / m_blk_total));
}

bool QIapTool::block_accepted()
{
    ++m_blk_count;
    emit_procent();
    if (m_blk_count >= m_blk_total)
        return false;
    if (m_timer)
        m_timer->start(); // the next request leaves after the pause
    return true;
}

void QIapTool::on_ready_read()
{
    if (!input_waiting())
        return;
    // The buffer holds exactly one frame; whatever does not fit stays unread and is
    // discarded when the answer is taken.
    const qint64 got =
        read_input(reinterpret_cast<char *>(m_buffer) + m_rx_len, qint64(IAP_BUF_SIZE) - m_rx_len);
    if (got > 0)
        m_rx_len += quint32(got);
    if (m_rx_len == 0)
        return;

    // A command is answered once. Late bytes for it (a second 03 from a slow device, a
    // repeated echo, the rest of a rejected block) must not be read as a new answer.
    if (m_cmd != IAP_NONE && !m_answer_due) {
        discard_input();
        m_rx_len = 0;
        qCDebug(lcIap, "on_ready_read m_buffer[0]=%x", m_buffer[0]);
        return;
    }

    switch (m_cmd) {
    case IAP_REQ:
        discard_input();
        m_rx_len = 0;
        if (m_enter_step == EnterStep::Settling) {
            // An answer to one of our later requests: the line is not quiet yet.
            if (m_timer)
                m_timer->start();
        } else if (m_buffer[0] == IAP_REQ) {
            enter_answered();
        }
        break;

    case IAP_ERASE:
    case IAP_BLK_CNT: {
        if (m_rx_len < 5)
            return;
        discard_input();
        const qint32 v = qint32(answer_value());
        m_rx_len = 0;
        m_blk_total = v; // a later read-back takes its block total from here
        m_answer_due = false;
        if (m_cmd == IAP_ERASE)
            emit do_iap_erase_ack(v != 0 ? v : IAP_ERR_ANSWER);
        else
            emit do_iap_blk_cnt_ack(v);
        break;
    }

    case IAP_W_BLK: {
        if (!m_block_out) {
            drop_unasked();
            return;
        }
        if (m_rx_len < 5)
            return;
        discard_input();
        m_block_out = false;
        const qint32 v = qint32(answer_value());
        m_rx_len = 0;
        int result = IAP_ERR_ANSWER;
        if (v == m_blk_len) {
            if (block_accepted())
                return;
            result = IAP_OK;
        }
        stop_timer();
        m_firmware = nullptr;
        m_firmware_size = 0;
        m_answer_due = false;
        emit do_iap_w_blk_ack(result);
        break;
    }

    case IAP_R_BLK: {
        if (!m_block_out) {
            drop_unasked();
            return;
        }
        if (m_rx_len < IAP_HDR_SIZE)
            return;
        const qint32 n = qint32(get_le32(m_buffer + 4));
        m_blk_len = n;
        int result = IAP_ERR_ANSWER;
        if (n < 0 || n > IAP_BLK_SIZE) {
            // The rest of such a block is not worth reading: drop it with the answer.
            discard_input();
            m_rx_len = 0;
            m_block_out = false;
        } else if (m_rx_len < quint32(IAP_HDR_SIZE + n)) {
            qCDebug(lcIap, "on_ready_read IAP_R_BLK=%u", m_rx_len);
            return;
        } else {
            discard_input();
            m_rx_len = 0;
            m_block_out = false;
            if (get_le16(m_buffer + 2) == sum16(m_buffer + 4, 4 + n) &&
                m_file->write(reinterpret_cast<const char *>(m_buffer) + IAP_HDR_SIZE, n) == n) {
                if (block_accepted())
                    return;
                result = IAP_OK;
            }
        }
        stop_timer();
        close_file();
        m_answer_due = false;
        emit do_iap_r_blk_ack(result);
        break;
    }

    case IAP_END:
        m_cmd = IAP_NONE;
        discard_input();
        m_rx_len = 0;
        m_answer_due = false;
        if (m_buffer[0] == IAP_END)
            emit do_iap_end_ack(IAP_OK);
        break;

    default:
        discard_input();
        m_rx_len = 0;
        if (m_buffer[0] == IAP_APP_RUN)
            emit do_iap_app_run_ack(IAP_OK);
        qCDebug(lcIap, "on_ready_read m_buffer[0]=%x", m_buffer[0]);
        break;
    }
}
