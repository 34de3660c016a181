#include "serialupgrade.h"

#include "platform.h"
#include "qiaptool.h"

#include <QCoreApplication>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace {

// The engine speaks the window's texts, so they belong to the window's translation
// context (and the translation tools find them there).
struct WindowText {
    Q_DECLARE_TR_FUNCTIONS(Widget)
};


} // namespace

SerialUpgrade::SerialUpgrade(QObject *parent) : QObject(parent)
{
    // For queued connections and signal spies.
    qRegisterMetaType<SerialUpgrade::Step>();
    qRegisterMetaType<SerialUpgrade::Outcome>();
    m_worker = new QIapTool;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("serial worker"));
    m_worker->moveToThread(m_thread);
    // The worker's pause before each block is a timer: run late, it is time lost on every block.
    connect(m_thread, &QThread::started, [] { thread_timers_precise(); });
    // Commands and answers cross threads, so every connection here is queued.
    connect(this, &SerialUpgrade::do_iap_enter, m_worker, &QIapTool::on_iap_enter);
    connect(this, &SerialUpgrade::do_iap_exit, m_worker, &QIapTool::on_iap_exit);
    connect(this, &SerialUpgrade::do_iap_req, m_worker, &QIapTool::on_iap_req);
    connect(this, &SerialUpgrade::do_iap_erase, m_worker, &QIapTool::on_iap_erase);
    connect(this, &SerialUpgrade::do_iap_w_blk, m_worker, &QIapTool::on_iap_w_blk);
    connect(this, &SerialUpgrade::do_iap_blk_cnt, m_worker, &QIapTool::on_iap_blk_cnt);
    connect(this, &SerialUpgrade::do_iap_r_blk, m_worker, &QIapTool::on_iap_r_blk);
    connect(this, &SerialUpgrade::do_iap_end, m_worker, &QIapTool::on_iap_end);
    connect(m_worker, &QIapTool::do_procent, this, &SerialUpgrade::on_procent);
    connect(m_worker, &QIapTool::do_iap_enter_ack, this, &SerialUpgrade::on_iap_enter_ack);
    connect(m_worker, &QIapTool::do_iap_exit_ack, this, &SerialUpgrade::on_iap_exit_ack);
    connect(m_worker, &QIapTool::do_iap_app_run_ack, this, &SerialUpgrade::on_iap_app_run_ack);
    connect(m_worker, &QIapTool::do_iap_ack, this, &SerialUpgrade::on_iap_ack);
    connect(m_worker, &QIapTool::do_iap_erase_ack, this, &SerialUpgrade::on_iap_erase_ack);
    connect(m_worker, &QIapTool::do_iap_w_blk_ack, this, &SerialUpgrade::on_iap_w_blk_ack);
    connect(m_worker, &QIapTool::do_iap_blk_cnt_ack, this, &SerialUpgrade::on_iap_blk_cnt_ack);
    connect(m_worker, &QIapTool::do_iap_r_blk_ack, this, &SerialUpgrade::on_iap_r_blk_ack);
    connect(m_worker, &QIapTool::do_iap_end_ack, this, &SerialUpgrade::on_iap_end_ack);
    m_thread->start();

    m_watchdog = new QTimer(this);
    m_watchdog->setSingleShot(true);
    connect(m_watchdog, &QTimer::timeout, this, &SerialUpgrade::on_time_out);
}

// The worker may be in the middle of a write: its thread is stopped and waited for before
// the worker goes, and the image it reads goes only after that, with this object.
SerialUpgrade::~SerialUpgrade()
{
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
    delete m_thread;
    delete m_read_back;
}

bool SerialUpgrade::set_image(const QByteArray &image)
{
    if (image_busy())
        return false;
    m_image = image;
    return true;
}

bool SerialUpgrade::start(const QString &port)
{
    // Until its open answer a start may be repeated, as the window's Upgrade button may.
    const bool past_open = m_step != Step::Idle && m_step != Step::Open && m_step != Step::Opening;
    if (image_busy() || m_image.isEmpty() || past_open)
        return false;
    m_automatic = true;
    m_outcome = Outcome::None;
    m_timed_out_step = Step::Idle;
    m_mismatch_offset = -1;
    m_write_size = 0;
    m_blocks_written = 0;
    set_step(Step::Opening);
    arm(m_limits.enter_ms);
    emit do_iap_enter(port);
    return true;
}

void SerialUpgrade::stop()
{
    if (m_automatic && m_outcome == Outcome::None)
        m_outcome = Outcome::Stopped;
    request_close();
}

void SerialUpgrade::open(const QString &port)
{
    if (m_step == Step::Idle)
        set_step(Step::Opening);
    emit do_iap_enter(port);
}

void SerialUpgrade::close() { request_close(); }

void SerialUpgrade::enter() { emit do_iap_req(); }

void SerialUpgrade::erase()
{
    log(QT_TRANSLATE_NOOP("Widget", "Erase ..."));
    emit do_iap_erase();
}

void SerialUpgrade::write(int firmware_size)
{
    log(QT_TRANSLATE_NOOP("Widget", "Programming ..."));
    request_write(firmware_size);
}

void SerialUpgrade::block_count() { emit do_iap_blk_cnt(); }

void SerialUpgrade::read_back(const QString &path) { emit do_iap_r_blk(path); }

void SerialUpgrade::end() { emit do_iap_end(); }

// ---- the worker's answers ---------------------------------------------------------------

int SerialUpgrade::bytes_written() const
{
    return int(std::min<qint64>(qint64(m_blocks_written) * QIapTool::IAP_BLK_SIZE, m_write_size));
}

void SerialUpgrade::on_procent(int procent)
{
    // Each progress report is one accepted block.
    if (m_step == Step::Writing && m_automatic)
        ++m_blocks_written;
    if (m_step == Step::Writing || m_step == Step::Verifying)
        arm(m_block_limit_ms); // a block was accepted: the next one has its own limit
    emit progress(procent);
}

void SerialUpgrade::on_iap_enter_ack(int result)
{
    emit opened(result);
    if (result != 0) {
        log(QT_TRANSLATE_NOOP("Widget", "open uart fail!"));
        if (m_step != Step::Opening)
            return;
        // Nothing was opened, so nothing will be closed: the session ends here, and the
        // image, never handed to the worker, goes with it.
        m_watchdog->stop();
        set_step(Step::Idle);
        if (m_automatic) {
            m_automatic = false;
            m_outcome = Outcome::OpenFailed;
            m_image.clear();
            emit finished(m_outcome);
        }
        return;
    }
    log(QT_TRANSLATE_NOOP("Widget", "open uart success!"));
    if (m_step != Step::Opening)
        return;
    if (advancing()) {
        set_step(Step::Entering);
        emit do_iap_req();
    } else {
        set_step(Step::Open);
    }
}

void SerialUpgrade::on_iap_ack(int result)
{
    log(result == 0 ? QT_TRANSLATE_NOOP("Widget", "Enter upgrade success!")
                    : QT_TRANSLATE_NOOP("Widget", "Enter upgrade fail!"));
    if (!advancing() || m_step != Step::Entering)
        return;
    if (result != 0) {
        fail(Outcome::EnterFailed);
        return;
    }
    set_step(Step::Erasing);
    arm(m_limits.erase_ms);
    log(QT_TRANSLATE_NOOP("Widget", "Erase ..."));
    emit do_iap_erase();
}

void SerialUpgrade::on_iap_erase_ack(int result)
{
    emit erase_answered(result);
    if (result == 0)
        log(QT_TRANSLATE_NOOP("Widget", "Erase fail!"));
    else if (m_automatic)
        log(QT_TRANSLATE_NOOP("Widget", "Erase success!"));
    else
        emit message(QCoreApplication::translate("Widget", "Erase blk=%1").arg(result));

    // Blocks of 1024 bytes, kept as the 32-bit product the device's count gives: a
    // rejected count (-6) gives -6144, which a manual write then passes on unchanged.
    const int erased = int(quint32(result) << 10);
    if (!m_automatic) {
        m_erased_size = erased;
        return;
    }
    if (result == 0) {
        if (advancing() && m_step == Step::Erasing)
            fail(Outcome::EraseFailed);
        return;
    }
    emit progress(0);
    // A count the device could not give (rejected, or too large for the product) means
    // the whole image is written.
    m_erased_size = erased > 0 ? erased : m_image.size();
    if (!advancing() || m_step != Step::Erasing)
        return;
    const int size = std::min(m_erased_size, int(m_image.size()));
    if (size < m_image.size() && !m_allow_truncate) {
        fail(Outcome::TooLarge);
        return;
    }
    if (size < m_image.size())
        emit truncated(m_erased_size, m_image.size());
    m_write_size = size;
    set_step(Step::Writing);
    m_block_limit_ms = m_limits.block_ms;
    arm(m_block_limit_ms);
    log(QT_TRANSLATE_NOOP("Widget", "Programming ..."));
    request_write(size);
}

void SerialUpgrade::on_iap_w_blk_ack(int result)
{
    m_image_lent = false;
    log(result == 0 ? QT_TRANSLATE_NOOP("Widget", "Write firmware success!")
                    : QT_TRANSLATE_NOOP("Widget", "Write firmware fail!"));
    if (!advancing() || m_step != Step::Writing)
        return;
    if (result != 0) {
        fail(Outcome::WriteFailed);
        return;
    }
    if (m_verify) {
        delete m_read_back;
        m_read_back = new QTemporaryFile(this);
        if (!m_read_back->open()) {
            fail(Outcome::VerifyFailed);
            return;
        }
        m_read_back->close(); // the worker empties and writes it by its name
        set_step(Step::Verifying);
        arm(m_block_limit_ms);
        emit progress(0);
        emit do_iap_r_blk(m_read_back->fileName());
        return;
    }
    set_step(Step::Ending);
    arm(m_limits.end_ms);
    emit do_iap_end();
}

void SerialUpgrade::on_iap_r_blk_ack(int result)
{
    log(result == 0 ? QT_TRANSLATE_NOOP("Widget", "Read flash success!")
                    : QT_TRANSLATE_NOOP("Widget", "Read flash fail!"));
    if (!advancing() || m_step != Step::Verifying)
        return;
    if (result != 0) {
        fail(Outcome::VerifyFailed);
        return;
    }
    finish_read_back();
}

// The flash read back must hold the bytes written, in order; what follows them (the pad
// of the last frame, the rest of the last block) is the device's.
void SerialUpgrade::finish_read_back()
{
    QByteArray flash;
    if (m_read_back->open())
        flash = m_read_back->readAll();
    delete m_read_back;
    m_read_back = nullptr;
    const int n = m_write_size;
    const int common = std::min(n, int(flash.size()));
    const auto differs =
        std::mismatch(m_image.constBegin(), m_image.constBegin() + common, flash.constBegin());
    if (differs.first != m_image.constBegin() + common) {
        m_mismatch_offset = differs.first - m_image.constBegin();
        fail(Outcome::VerifyFailed);
        return;
    }
    if (flash.size() < n) {
        m_mismatch_offset = flash.size(); // the first byte that did not come back
        fail(Outcome::VerifyFailed);
        return;
    }
    set_step(Step::Ending);
    arm(m_limits.end_ms);
    emit do_iap_end();
}

void SerialUpgrade::on_iap_end_ack(int result)
{
    // -13 comes from a write that found nothing to send: that write is over.
    if (result == QIapTool::IAP_ERR_EMPTY)
        m_image_lent = false;
    log(result == 0 ? QT_TRANSLATE_NOOP("Widget", "Upgrade success!")
                    : QT_TRANSLATE_NOOP("Widget", "Upgrade fail!"));
    if (!advancing())
        return;
    if (m_step == Step::Ending)
        m_outcome = result == 0 ? Outcome::Success : Outcome::EndFailed;
    else
        m_outcome = Outcome::WriteFailed;
    request_close();
}

void SerialUpgrade::on_iap_exit_ack(int result)
{
    // The worker has dropped its port, timers and image cursor.
    if (m_closes_pending > 0)
        --m_closes_pending;
    m_image_lent = false;
    m_watchdog->stop();
    log(result == 0 ? QT_TRANSLATE_NOOP("Widget", "close uart success!")
                    : QT_TRANSLATE_NOOP("Widget", "close uart fail!"));
    const bool was_automatic = m_automatic;
    m_automatic = false;
    m_image.clear();
    if (m_closes_pending == 0)
        set_step(Step::Idle);
    emit closed(was_automatic);
    if (was_automatic) {
        if (m_outcome == Outcome::None)
            m_outcome = Outcome::Stopped; // closed by a manual Close
        emit finished(m_outcome);
    }
}

void SerialUpgrade::on_iap_app_run_ack(int result)
{
    Q_UNUSED(result);
    log(QT_TRANSLATE_NOOP("Widget", "app runing"));
}

void SerialUpgrade::on_iap_blk_cnt_ack(int result) { emit block_count_answered(result); }

// ---- helpers ----------------------------------------------------------------------------

void SerialUpgrade::set_step(Step step)
{
    if (m_step == step)
        return;
    m_step = step;
    emit step_changed(step);
}

// Stop (or a failed step) abandons the sequence: answers that were already on their way
// are still reported, but none of them starts a further command.
bool SerialUpgrade::advancing() const
{
    return m_automatic && m_closes_pending == 0 && m_outcome == Outcome::None;
}

void SerialUpgrade::fail(Outcome outcome)
{
    m_outcome = outcome;
    emit abandoned();
    request_close();
}

void SerialUpgrade::request_close()
{
    m_watchdog->stop();
    ++m_closes_pending;
    set_step(Step::Closing);
    emit do_iap_exit();
}

void SerialUpgrade::request_write(int firmware_size)
{
    m_image_lent = true;
    // The worker only reads: the bytes stay shared and unchanged until its answer.
    emit do_iap_w_blk(const_cast<char *>(m_image.constData()), firmware_size);
}

void SerialUpgrade::arm(int limit_ms)
{
    if (limit_ms > 0)
        m_watchdog->start(limit_ms);
    else
        m_watchdog->stop();
}

void SerialUpgrade::on_time_out()
{
    if (!advancing())
        return;
    m_timed_out_step = m_step;
    fail(Outcome::TimedOut);
}

void SerialUpgrade::log(const char *text) { emit message(WindowText::tr(text)); }
