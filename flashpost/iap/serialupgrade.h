// SerialUpgrade: one serial boot-loader session and the automatic upgrade that runs on it
// (open, enter, erase, write, [verify,] end, close), for the window, gxtool and the
// benchmark alike. No widgets.
//
// It owns the worker (QIapTool) and the worker's thread, and the image: the image is
// released only by the close answer, once the worker has dropped its cursor into it, or
// when the engine itself goes (after its thread has stopped). Each answer of the worker
// moves the sequence on by one step; Stop, a failed step or a time-out abandons it:
// answers already on their way are still reported, but none starts a further command.
//
// The manual commands (open, enter, erase, write, block count, read-back, end, close) go
// through the same engine, so the window's manual buttons and the automatic sequence
// share one worker, one image and one record of what is pending.
//
// Log lines are the window's "Serial" texts, translated in the window's context.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QIapTool;
class QTemporaryFile;
class QThread;
class QTimer;

class SerialUpgrade : public QObject
{
    Q_OBJECT

public:
    // Where the session stands. Idle: no port. Open: the port is open outside the
    // automatic sequence (manual commands). Closing: a close is requested and not yet
    // answered. The others are the automatic sequence's steps.
    enum class Step { Idle, Opening, Open, Entering, Erasing, Writing, Verifying, Ending, Closing };
    Q_ENUM(Step)

    // How an automatic upgrade ended.
    enum class Outcome {
        None,         // still running, or never started
        Success,      // every step answered 0 (and the read-back matched)
        OpenFailed,   // the port could not be opened
        EnterFailed,  // the boot loader was not entered (line lost)
        EraseFailed,  // the device reported nothing erased
        WriteFailed,  // a block was refused, the line went, or there was nothing to write
        VerifyFailed, // the read-back failed or differs from the image
        EndFailed,    // the end command was not answered with success
        TimedOut,     // a step's answer did not come within its limit
        Stopped,      // stop() was called
        TooLarge,     // the device erased less than the image and cutting it is not allowed:
                      // nothing was written and no end command sent
    };
    Q_ENUM(Outcome)

    // Longest wait for each answer, in milliseconds; 0 waits for ever (the window: Stop
    // is the way out). `enter` covers opening the port and entering the boot loader, so
    // the user has time to reset the device; `block` restarts with every accepted block
    // of a write or read-back.
    struct TimeLimits {
        int enter_ms = 0;
        int erase_ms = 0;
        int block_ms = 0;
        int end_ms = 0;
    };

    explicit SerialUpgrade(QObject *parent = nullptr);
    // Stops the worker's thread and waits for it, then releases the image.
    ~SerialUpgrade() override;

    // The worker, for signals no step needs (the unknown-message report).
    QIapTool *worker() const { return m_worker; }

    Step step() const { return m_step; }
    bool automatic() const { return m_automatic; }
    Outcome outcome() const { return m_outcome; }
    // The step that was running when its answer timed out.
    Step timed_out_step() const { return m_timed_out_step; }
    // First offset where the read-back differs from the image; -1 when it did not differ
    // (the read-back itself failed or was short, see outcome()).
    qint64 mismatch_offset() const { return m_mismatch_offset; }
    // Bytes the device reported erased (erase answer x 1024 as a 32-bit product); 0 until
    // the first erase answer, kept when the port is closed and opened again.
    int erased_size() const { return m_erased_size; }
    // Bytes the last automatic write was asked to send.
    int write_size() const { return m_write_size; }
    // Image bytes of the last automatic write that the device has accepted so far.
    int bytes_written() const;

    void set_time_limits(const TimeLimits &limits) { m_limits = limits; }
    // Read the flash back after the write and compare it with the image before the end
    // command. Off by default (the window never verifies).
    void set_verify(bool verify) { m_verify = verify; }
    // Whether a device that erased less than the image gets what fits (the window's way,
    // the default) or nothing at all: a cut image would boot, so a run that must not leave
    // one ends as TooLarge with the device still in its boot loader.
    void set_allow_truncate(bool allow) { m_allow_truncate = allow; }

    // The image: replaced only while the worker cannot be reading it. While busy, a
    // new image would free the one a write reads, or be freed by the coming close answer.
    bool image_busy() const { return m_image_lent || m_closes_pending > 0; }
    // Takes the image; false (and nothing changes) while busy.
    bool set_image(const QByteArray &image);
    const QByteArray &image() const { return m_image; }

    // The automatic sequence on `port` with the image set. False when the image is busy,
    // missing, or a sequence is past its open step.
    bool start(const QString &port);
    // Abandons the session: the port closes; a running sequence ends as Stopped.
    void stop();

    // Manual commands, sent as they are (the window's manual buttons).
    void open(const QString &port);
    void close();
    void enter();
    void erase();
    void write(int firmware_size);
    void block_count();
    void read_back(const QString &path);
    void end();

signals:
    // Commands to the worker (queued: it lives in its own thread).
    void do_iap_enter(QString com_x);
    void do_iap_exit();
    void do_iap_req();
    void do_iap_erase();
    void do_iap_w_blk(void *firmware, int firmware_size);
    void do_iap_blk_cnt();
    void do_iap_r_blk(QString bin);
    void do_iap_end();

    void step_changed(SerialUpgrade::Step step);
    // 0-100: blocks done of a write or read-back; 0 when a step starts afresh.
    void progress(int percent);
    // One "Serial" log line.
    void message(const QString &text);
    // The open answer, before its log line.
    void opened(int result);
    // The erase answer, before its log line.
    void erase_answered(int result);
    // The block-count answer (it has no log line of its own).
    void block_count_answered(int result);
    // The device erased less than the image: only `erased` of `image` bytes are written.
    void truncated(int erased, int image);
    // The automatic sequence gave up before its end (a failed step, a time-out); the
    // port is closing. Not sent for stop().
    void abandoned();
    // A close answer: the port is closed and the image released. `was_automatic` tells
    // whether it ended an automatic sequence.
    void closed(bool was_automatic);
    // The automatic sequence is over; outcome() says how.
    void finished(SerialUpgrade::Outcome outcome);

public slots:
    // The worker's answers; public so that a test can deliver a late one by hand.
    void on_procent(int procent);
    void on_iap_enter_ack(int result);
    void on_iap_exit_ack(int result);
    void on_iap_app_run_ack(int result);
    void on_iap_ack(int result);
    void on_iap_erase_ack(int result);
    void on_iap_w_blk_ack(int result);
    void on_iap_blk_cnt_ack(int result);
    void on_iap_r_blk_ack(int result);
    void on_iap_end_ack(int result);

private:
    void set_step(Step step);
    bool advancing() const; // an automatic sequence that has not been abandoned
    void fail(Outcome outcome);
    void request_close();
    void request_write(int firmware_size);
    void arm(int limit_ms);
    void on_time_out();
    void finish_read_back();
    void log(const char *text);

    QIapTool *m_worker = nullptr;
    QThread *m_thread = nullptr;
    QTimer *m_watchdog = nullptr;
    QTemporaryFile *m_read_back = nullptr;

    Step m_step = Step::Idle;
    bool m_automatic = false;
    Outcome m_outcome = Outcome::None;
    Step m_timed_out_step = Step::Idle;
    qint64 m_mismatch_offset = -1;
    TimeLimits m_limits;
    bool m_verify = false;
    bool m_allow_truncate = true;
    int m_block_limit_ms = 0;
    int m_blocks_written = 0; // accepted blocks of the last automatic write

    QByteArray m_image;
    bool m_image_lent = false; // handed to the worker for a write, not answered yet
    int m_closes_pending = 0;
    int m_erased_size = 0;
    int m_write_size = 0;
};
