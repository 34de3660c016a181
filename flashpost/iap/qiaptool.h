// QIapTool: the serial worker that drives a device's boot loader (in-application
// programming) over a serial port at 115200 baud, 8N1.
//
// Byte protocol, all numbers little-endian. Every request starts with its command code;
// answers carry no start marker, so the worker reads each answer by the command it has
// pending:
//   0x03 enter       request 03, repeated every 5 ms    answer: a chunk starting with 03
//                    until the first answer                (one per request received)
//   0x04 erase       request 04                         answer: 5 bytes, bytes 1-4 = blocks erased
//   0x05 write block request = block frame (below)      answer: 5 bytes, bytes 1-4 = length echo
//   0x06 read block  request 06                         answer: a block frame
//   0x07 block count request 07                         answer: 5 bytes, bytes 1-4 = block count
//   0x08 end         request 08                         answer: a chunk starting with 08
//   0x01 app running sent by the device on its own once its application starts
// Block frame: 0 code, 1 reserved, 2-3 checksum (sum16.h's byte sum over offset 4 to the
// end, low byte first), 4-7 data length n (0..1024; a multiple of 4 when the tool writes),
// 8.. n data bytes.
//
// Threading: create the worker with no parent, move it to its own QThread and talk to it
// only through queued signals. Its port and timers are created inside its slots, so they
// belong to its thread; when that thread finishes the worker releases them there, so the
// owner can quit the thread, wait for it and then delete the worker from any thread.
//
// One command at a time: send the next command only after the answer signal of the one
// before (a new command replaces the pending one). Each command is answered once; bytes
// that arrive for a command already answered are discarded, and so are those that reach
// a write or read-back between its blocks, while no block or block request is out (a
// repeated echo must not pass for the echo of a block never sent). There is no reply
// time-out: on_iap_exit abandons whatever is pending. Commands sent while no port is open
// are ignored.
//
// Entering resynchronises the line. The device answers every 03 it receives, and a USB
// adapter delivers answers late, so more 03 answers follow the first one; with no framing
// they would be read as the start of the next answer. At the first 03 answer the worker
// stops the retries and waits until nothing has arrived for IAP_QUIET_MS (each byte
// restarts the wait), drops all it received, and only then emits do_iap_ack(0). While it
// waits the enter request is still the pending command: on_iap_exit abandons it without an
// answer, a new command replaces it (no do_iap_ack follows), and losing the line answers
// it with IAP_ERR_LINE. A device that never falls silent keeps it waiting, like one that
// never answers.
//
// Losing the line (adapter unplugged, pty closed, I/O error) closes the port; the pending
// command, or the next one sent before on_iap_exit / on_iap_enter, is answered with its
// failure (IAP_ERR_LINE; 0 for erase). on_iap_exit still answers 0.
//
// The image handed to on_iap_w_blk belongs to the caller and must stay allocated and
// unchanged until do_iap_w_blk_ack, do_iap_end_ack(-13) or do_iap_exit_ack.
#pragma once

#include <QByteArray>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

class QFile;
class QSerialPort;
class QThread;
class QTimer;

// The worker's trace lines (stray bytes, a partial read-back block, a lost line): on by
// default; QT_LOGGING_RULES="flashpost.iap.debug=false" silences them.
Q_DECLARE_LOGGING_CATEGORY(lcIap)

class QIapTool : public QObject
{
    Q_OBJECT

public:
    // Command codes: the first byte of every request. IAP_NONE means no command pending.
    enum : quint32 {
        IAP_NONE = 0,
        IAP_APP_RUN = 0x01,
        IAP_REQ = 0x03,
        IAP_ERASE = 0x04,
        IAP_W_BLK = 0x05,
        IAP_R_BLK = 0x06,
        IAP_BLK_CNT = 0x07,
        IAP_END = 0x08,
    };

    // Every result the answer signals carry, besides block counts (> 0) from the device.
    enum : int {
        IAP_OK = 0,
        IAP_ERR_OPEN = -4,   // the port, or the read-back file, could not be opened
        IAP_ERR_LINE = -5,   // the line went away (adapter unplugged, pty closed, I/O error)
        IAP_ERR_ANSWER = -6, // answer rejected: erase count 0, wrong length echo, bad read-back block
        IAP_ERR_EMPTY = -13, // a write found no image bytes to send (size 0 or negative)
    };

    // Frame geometry and pacing.
    static constexpr int IAP_BLK_SIZE = 1024;                        // data bytes per block, at most
    static constexpr int IAP_HDR_SIZE = 8;                           // block frame header
    static constexpr int IAP_BUF_SIZE = IAP_HDR_SIZE + IAP_BLK_SIZE; // receive buffer: one whole frame
    static constexpr int IAP_REQ_INTERVAL_MS = 5;                    // enter request repetition
    // Quiet time that ends an enter. The last request left no later than the first answer
    // was read; its answer is back within about 18 ms: up to 16 ms held in a USB serial
    // adapter (the FTDI latency timer's default) plus a USB frame each way and the bytes'
    // time on the wire. 30 ms (six request periods) covers that with room for the device's
    // own turnaround and a busy event loop; an upgrade pays it once.
    static constexpr int IAP_QUIET_MS = 30;
    static constexpr int IAP_BLK_INTERVAL_MS = 10; // pause before each block request

    explicit QIapTool(QObject *parent = nullptr);
    ~QIapTool() override;

    // A session without a port, for the fuzz target and tests that drive the receive
    // parser directly: commands are taken as on an open port, what they would send goes
    // nowhere, and receive() delivers bytes as one readyRead of the port would (what
    // does not fit the buffer waits for the next delivery; discarding input drops it).
    // on_iap_enter and on_iap_exit end it.
    void open_detached();
    void receive(const QByteArray &bytes);

signals:
    // Blocks done x 100 / block total, after each accepted block of a write or read-back.
    void do_procent(int procent);
    // 0 port opened; -4 it could not be opened.
    void do_iap_enter_ack(int result);
    // Always 0: port, timer and read-back file released.
    void do_iap_exit_ack(int result);
    // Always 0: the device reported its application running.
    void do_iap_app_run_ack(int result);
    // 0 the device entered its boot loader and its answers have died down (the next
    // command starts on a clean line); -5 the line went away.
    void do_iap_ack(int result);
    // Blocks erased (non-zero); -6 the device reported 0; 0 the line went away, so nothing
    // can be counted as erased (the window reads 0 as a failed erase).
    void do_iap_erase_ack(int result);
    // 0 every block accepted; -6 an echo did not match; -5 the line went away.
    void do_iap_w_blk_ack(int result);
    // The block count as received (may be 0); -5 the line went away.
    void do_iap_blk_cnt_ack(int result);
    // 0 every block stored; -4 file not opened; -6 bad block or short file write; -5 line gone.
    void do_iap_r_blk_ack(int result);
    // 0 end answer received; -13 a write had nothing to send; -5 the line went away.
    void do_iap_end_ack(int result);
    // Part of the window's interface; this worker never emits it.
    void do_iap_unknown_msg(QByteArray msg);

public slots:
    void on_ready_read();
    void on_iap_enter(QString com_x);
    void on_iap_exit();
    void on_iap_req();
    void on_iap_erase();
    void on_iap_w_blk(void *firmare, int firmware_size);
    void on_iap_blk_cnt();
    void on_iap_r_blk(QString bin);
    void on_iap_end();
    void on_timeout();

private:
    void release();
    void watch_thread();
    bool port_ready(quint32 cmd); // false when no port is open; answers cmd when the line is gone
    void send(const void *data, int length);
    void send_byte(quint8 code);
    void send_block();
    void send_command(quint32 cmd);
    void enter_answered(); // first 03 answer: retries end, the quiet wait begins
    void enter_settled();  // the line has been quiet: drop what came, report the entry
    void start_timer(int interval_ms, bool single_shot);
    void stop_timer();
    void close_file();
    void line_lost(quint32 port_generation);
    void answer_failure(quint32 cmd);
    bool block_accepted(); // counts it; true when another block follows
    void emit_procent();
    quint32 answer_value() const; // bytes 1-4 of a five-byte answer
    bool input_waiting() const;
    qint64 read_input(char *dest, qint64 room);
    void discard_input();
    void drop_unasked();

    QSerialPort *m_serial = nullptr;
    QTimer *m_timer = nullptr;
    qint32 m_blk_total = 0;
    qint32 m_blk_count = 0;
    qint32 m_blk_len = 0;
    quint32 m_cmd = IAP_NONE;
    QFile *m_file = nullptr;
    const quint8 *m_firmware = nullptr;
    qint32 m_firmware_size = 0;
    quint8 m_buffer[IAP_BUF_SIZE] = {};
    quint32 m_rx_len = 0;
    bool m_detached = false;  // open_detached: no port, receive() brings the bytes
    QByteArray m_detached_rx; // delivered by receive() and not read yet

    // Steps of a pending enter request (m_cmd == IAP_REQ).
    enum class EnterStep {
        Asking,   // 03 goes out every IAP_REQ_INTERVAL_MS until an answer starts with 03
        Settling, // answered: waiting for IAP_QUIET_MS of silence before reporting it
    };

    bool m_answer_due = false; // the pending command has not been answered yet
    bool m_block_out = false;  // write / read-back: a block or block request is out, unanswered
    EnterStep m_enter_step = EnterStep::Asking;
    quint32 m_port_generation = 0; // tells a stale error report of an earlier port apart
    quint32 m_loss_queued = 0;     // generation whose line loss is already queued
    QThread *m_watched_thread = nullptr;
};
