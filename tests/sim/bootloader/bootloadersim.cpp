/*
 * Plays the device at the far end of a pseudo-terminal, so that a program can open the slave side
 * as its serial port. The thread in run() reads the master and hands the bytes to feed(), which
 * sorts them into one-byte requests for onRequest() and 0x05 frames for onFrameDone(). Both put
 * timed answers in m_out, which flushOutput() writes when they fall due. Callers set knobs and
 * read records from other threads under m_mutex, which the thread gives up while it sleeps in
 * ppoll. A byte in the m_wake pipe ends that sleep, and m_changed reports back to callers that
 * wait.
 */
#include "bootloadersim.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;

namespace {

// Low byte first: 1024 (0x400) becomes 00 04 00 00.
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(quint8(v >> (8 * i)));
    return b;
}

// The caller makes sure that four bytes exist from at onwards. Each goes through quint8 because a
// plain char of 0x80 or more could be sign-extended and spoil the higher bytes.
quint32 getLe32(const QByteArray &b, int at)
{
    quint32 v = 0;
    for (int i = 0; i < 4; ++i)
        v |= quint32(quint8(b.at(at + i))) << (8 * i);
    return v;
}

// The device's own byte sum. Written here again on purpose: a peer that shared the code
// under test would agree with it even when both are wrong.
quint16 byteSum(const QByteArray &b)
{
    // Added up in 32 bits and cut to 16 at the end: 300 bytes of 0xFF make 76500, which is
    // returned as 10964.
    quint32 s = 0;
    for (char c : b)
        s += quint8(c);
    return quint16(s);
}

// BLOCK is both the most data a frame may carry and the size of a full read answer. HEADER is the
// code, a reserved byte, two checksum bytes and four length bytes.
constexpr int BLOCK = 1024;
constexpr int HEADER = 8;
constexpr int MAX_BOGUS_LENGTH = 8192; // bytes sent for an over-long announced block, at most

} // namespace

// Any failure returns before the thread starts and before the port has a name, which is how
// isValid() tells. The thread comes last because it uses the descriptors set above it.
BootloaderSim::BootloaderSim() : m_start(Clock::now())
{
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return;
    char name[128] = {};
    if (::ttyname_r(slave, name, sizeof name) != 0) {
        ::close(master);
        ::close(slave);
        return;
    }
    // Raw from the start: in the default cooked mode the line discipline would echo and
    // translate whatever reaches the slave before the code under test configures it.
    termios tio;
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Both ends are non-blocking: run() reads the pipe until it is empty, and wake() is called
    // with m_mutex held, where waiting on a full pipe would stall the thread that empties it.
    if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        ::close(master);
        ::close(slave);
        return;
    }
    m_master = master;
    // The slave stays open here so that the master does not report a hang-up whenever the program
    // under test closes its own end.
    m_slave = slave;
    struct stat st {};
    // The device number is the same for every descriptor open on this terminal, which lets
    // openElsewhere() recognise those it did not open itself.
    if (::fstat(slave, &st) == 0)
        m_slaveDevice = quint64(st.st_rdev);
    m_portName = QString::fromLocal8Bit(name);
    m_thread = std::thread([this] {
        raisePriority();
        run();
    });
}

BootloaderSim::~BootloaderSim()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        wake();
    }
    // Joined with the lock released, since the thread must take it again after ppoll to see
    // m_stop. Once it has ended, closeLine() needs no lock.
    if (m_thread.joinable())
        m_thread.join();
    closeLine();
    for (int &fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

// Stays true after a hang-up, as the name and the thread remain; lineUp() tells whether the line
// still stands.
bool BootloaderSim::isValid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable() && !m_portName.isEmpty();
}

QString BootloaderSim::portName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_portName;
}

void BootloaderSim::wake()
{
    if (m_wake[1] >= 0) {
        const char c = 1;
        // A failed write does no harm: if the pipe is full, a wake-up is already waiting in it.
        [[maybe_unused]] ssize_t n = ::write(m_wake[1], &c, 1);
    }
}

// Counts from construction on the steady clock, like firstByteUs and answeredUs in the frames, so
// the three can be compared directly.
qint64 BootloaderSim::nowUs() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_start).count();
}

// ---- knobs and state ------------------------------------------------------------------

#define SIM_SET(member, value) \
    do { \
        std::lock_guard<std::mutex> lock(m_mutex); \
        member = value; \
    } while (0)

// The plain setters here need no wake(): the thread looks at these values when it handles the next
// bytes. Answers already queued keep their content and due time.
void BootloaderSim::setEraseCount(quint32 blocks) { SIM_SET(m_eraseCount, blocks); }
void BootloaderSim::setBlockCount(qint64 count) { SIM_SET(m_blockCount, count); }
void BootloaderSim::setFlash(const QByteArray &bytes) { SIM_SET(m_flash, bytes); }
void BootloaderSim::setSilent(bool silent) { SIM_SET(m_silent, silent); }
void BootloaderSim::setIgnoredEnterRequests(int count) { SIM_SET(m_ignoreEnter, count); }
void BootloaderSim::setAnswerDelay(int ms) { SIM_SET(m_answerDelayMs, std::max(0, ms)); }
void BootloaderSim::setEnterAnswerLag(int requests)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_enterLag = std::max(0, requests);
    m_enterOwed = 0;
    m_enterPacing = false;
}
// Blocks count from 0 and start again after any request other than a read that passes through
// onRequest(). A negative number matches no block.
void BootloaderSim::setReadBadChecksum(int block) { SIM_SET(m_badSumBlock, block); }
void BootloaderSim::setReadCorruption(qint64 offset) { SIM_SET(m_corruptAt, offset); }
void BootloaderSim::setHangupAfterWriteBytes(qint64 bytes) { SIM_SET(m_hangupAfter, bytes); }

// Switching it on only arms it: the stream starts with the next enter request that is neither
// silenced nor ignored. Switching it off leaves an answer already queued to go out.
void BootloaderSim::setEnterChatter(bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_chatter = on;
    if (!on)
        m_chattering = false;
    wake();
}

// Requests are still taken and their answers queued while held. Due times keep running, so on
// release everything overdue leaves at once; the wake() is needed because a holding thread sleeps
// without a timeout.
void BootloaderSim::holdAnswers(bool hold)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held = hold;
    wake();
}

// Works once: the hold begins before the matching request is handled, so that request's own answer
// is held too, until holdAnswers(false).
void BootloaderSim::holdAnswersFrom(int code) { SIM_SET(m_holdFrom, code); }

// Sends a marker down the same line and waits for the thread to read it. The terminal keeps bytes
// in order, so everything written before the call has then been through feed(). There is room for
// one marker, so only one call may wait at a time.
bool BootloaderSim::waitDelivered(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_master < 0 || m_slave < 0)
        return false;
    // Bytes above 0x9F: no command code, and nothing a terminal's output processing
    // changes. Random, so that no byte run the code under test sent can pass for it.
    QByteArray marker(8, '\0');
    for (char &c : marker)
        c = char(QRandomGenerator::global()->bounded(0xA0, 0x100));
    m_marker = marker;
    m_beforeMarker.clear();
    // Through a descriptor of its own: the lock is not held while writing (a full line
    // waits for the thread that reads it), and a hang-up meanwhile closes only m_slave.
    const int fd = ::fcntl(m_slave, F_DUPFD_CLOEXEC, 0);
    lock.unlock();
    bool sent = false;
    if (fd >= 0) {
        sent = ::write(fd, marker.constData(), size_t(marker.size())) == marker.size();
        ::close(fd);
    }
    lock.lock();
    const bool arrived = sent && m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_marker != marker || m_master < 0 || m_stop;
    });
    if (m_marker == marker) { // not come: whatever did come is taken as it is
        m_marker.clear();
        // Copied out first because feed() can reach closeLine(), which clears m_beforeMarker.
        const QByteArray held = m_beforeMarker;
        m_beforeMarker.clear();
        feed(held.constData(), held.size());
        return false;
    }
    // closeLine() clears the marker as well, so a vanished marker alone does not prove arrival;
    // the line must also still be up.
    return arrived && m_master >= 0;
}

// Looks through this process's own descriptor table, so a port held open by another process is not
// noticed.
bool BootloaderSim::openElsewhere() const
{
    int own[2];
    quint64 device;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        own[0] = m_master;
        own[1] = m_slave;
        device = m_slaveDevice;
    }
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir || device == 0) {
        if (dir)
            ::closedir(dir);
        return false;
    }
    bool open = false;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, the simulator's own two ends, and the
        // descriptor that reads the directory.
        if (end == entry->d_name || *end != '\0' || fd == own[0] || fd == own[1] || fd == ::dirfd(dir))
            continue;
        struct stat st {};
        // A descriptor closed by another thread since readdir fails fstat and is passed over. The
        // type is checked because st_rdev means something only for device files.
        if (::fstat(int(fd), &st) == 0 && S_ISCHR(st.st_mode) && quint64(st.st_rdev) == device) {
            open = true;
            break;
        }
    }
    ::closedir(dir);
    return open;
}

// A device does not share the host's processors: answers due at a time should leave then,
// also while other programs keep every core busy. Without the right to real-time
// scheduling the thread stays as it is.
void BootloaderSim::raisePriority()
{
    sched_param param{};
    param.sched_priority = 10;
    [[maybe_unused]] const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void BootloaderSim::setSplit(int pieceSize, int gapMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pieceSize = std::max(0, pieceSize);
    m_gapMs = std::max(0, gapMs);
}

// Counts the image down over the frames, whatever length they state: with 1500 the echoes are
// 1024, 476 and then 0. A negative size echoes each frame's own length. An erase restarts the
// count.
void BootloaderSim::setUnpaddedEcho(int imageSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unpaddedImage = imageSize;
    m_unpaddedSent = 0;
}

void BootloaderSim::setReadAnnouncedLength(int block, quint32 length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lengthBlock = block;
    m_announcedLength = length;
}

QByteArray BootloaderSim::flash() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flash;
}

// Not counted as an answer and never split, but it still waits behind whatever is queued.
void BootloaderSim::inject(const QByteArray &bytes, int delayMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    queue(bytes, std::max(0, delayMs), false, -1);
    wake();
}

void BootloaderSim::hangup()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_master < 0)
        return;
    // The closing is left to the thread, which may be asleep in ppoll on this very descriptor.
    // Waiting for it means the line is down when the call returns, unless the simulator is
    // stopping.
    m_hangupRequested = true;
    wake();
    m_changed.wait(lock, [this] { return m_master < 0 || m_stop; });
}

bool BootloaderSim::lineUp() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_master >= 0;
}

// ---- records --------------------------------------------------------------------------

QByteArray BootloaderSim::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

// Counts bytes met outside a frame, including 0x05 frame starts, unknown codes, and requests that
// got no answer.
int BootloaderSim::requestCount(quint8 code) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests[code];
}

QList<BootloaderSim::Frame> BootloaderSim::frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

// Data of the complete frames since the last clearRecords(), bad checksums included. Unlike
// flash(), it survives an erase.
QByteArray BootloaderSim::written() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QByteArray all;
    for (const Frame &f : m_frames)
        all += f.data;
    return all;
}

int BootloaderSim::answersSent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_answers;
}

// Runs from the queueing of each answer to the write of its last byte, so delays, gaps and holds
// are included.
double BootloaderSim::answerSeconds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::chrono::duration<double>(m_answerTime).count();
}

void BootloaderSim::clearRecords()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
    std::fill(std::begin(m_requests), std::end(m_requests), 0);
    m_frames.clear();
    // This also restarts the count that setHangupAfterWriteBytes() is measured against. Flash and
    // knobs are left as they are.
    m_frameBytes = 0;
    m_answers = 0;
    m_answerTime = {};
}

// ---- the device -----------------------------------------------------------------------

void BootloaderSim::closeLine()
{
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    // A descriptor of -1 is what the other methods take as a line that is down. The caller holds
    // m_mutex, except in the destructor.
    m_master = -1;
    m_slave = -1;
    m_out.clear();
    m_inFrame = false;
    m_marker.clear();
    m_beforeMarker.clear();
    m_changed.notify_all();
}

void BootloaderSim::queue(const QByteArray &bytes, int delayMs, bool isAnswer, int frameIndex)
{
    const Clock::time_point now = Clock::now();
    // Answers leave in order: a new one never overtakes pieces still waiting for their gap.
    Clock::time_point due = std::max(now + std::chrono::milliseconds(delayMs), m_lastDue);
    // With pieces of 2 and a gap of 10 ms, a 5-byte answer leaves as 2, 2 and 1 bytes at 0, 10 and
    // 20 ms. Empty input queues nothing.
    const int piece = (isAnswer && m_pieceSize > 0) ? m_pieceSize : int(bytes.size());
    for (int at = 0; at < bytes.size(); at += piece) {
        Piece p;
        p.due = due;
        p.bytes = bytes.mid(at, piece);
        p.requestDone = now;
        // Only the last piece carries the marks, so a split answer counts once and is timed when
        // complete.
        if (at + piece >= bytes.size()) {
            p.endsAnswer = isAnswer;
            p.frameIndex = frameIndex;
        }
        m_out.push_back(p);
        m_lastDue = due;
        due += std::chrono::milliseconds(isAnswer ? m_gapMs : 0);
    }
}

// One enter answer at the device's own pace: never closer to the one before than
// ENTER_PACE_MS, so a line that lags does not bunch its answers up.
void BootloaderSim::queueEnterAnswer(Clock::time_point due)
{
    const Clock::time_point paced = m_lastEnterDue + std::chrono::milliseconds(ENTER_PACE_MS);
    // Taking m_lastDue into account keeps m_out sorted by due time; flushOutput() looks only at
    // its front.
    due = std::max({due, paced, m_lastDue});
    Piece p;
    p.due = due;
    p.bytes = QByteArray(1, '\x03');
    p.requestDone = Clock::now();
    p.endsAnswer = true;
    m_out.push_back(p);
    m_lastDue = due;
    m_lastEnterDue = due;
}

void BootloaderSim::answer(const QByteArray &bytes, int frameIndex)
{
    queue(bytes, m_answerDelayMs, true, frameIndex);
}

void BootloaderSim::onRequest(quint8 code)
{
    // Reads carry no address: each 0x06 continues where the last one ended, and other requests
    // rewind to the start, even in silence. A 0x05 frame does not pass through here and leaves the
    // position alone.
    if (code != 0x06) {
        m_readPos = 0;
        m_readBlock = 0;
    }
    if (code != 0x03) { // the next entry lags again
        m_enterPacing = false;
        m_enterOwed = 0;
    }
    if (m_silent)
        return;
    switch (code) {
    case 0x03:
        if (m_ignoreEnter > 0) {
            --m_ignoreEnter;
            return;
        }
        // Each enter request gets its own answer, however many arrive before the first
        // answer leaves: that is what makes the stale answers a tool must resynchronise on.
        if (m_chatter)
            m_chattering = true;
        if (m_enterLag == 0) {
            queue(QByteArray(1, '\x03'), m_answerDelayMs, true, -1);
            break;
        }
        // With a lag of 2, the first two requests get nothing, the third releases three paced
        // answers, and each later one is answered singly until another code resets this.
        ++m_enterOwed;
        if (!m_enterPacing && m_enterOwed <= m_enterLag)
            break;
        m_enterPacing = true;
        for (; m_enterOwed > 0; --m_enterOwed)
            queueEnterAnswer(Clock::now() + std::chrono::milliseconds(m_answerDelayMs));
        break;
    case 0x04:
        m_flash.clear();
        m_unpaddedSent = 0;
        answer(QByteArray(1, '\x04') + le32(m_eraseCount));
        break;
    case 0x06: {
        QByteArray data = m_flash.mid(m_readPos, BLOCK);
        // Changes the copy being sent, not the flash, and does so before the checksum is taken, so
        // the sum matches the corrupted data. Only a comparison of contents can reveal it.
        if (m_corruptAt >= m_readPos && m_corruptAt < m_readPos + data.size())
            data[int(m_corruptAt - m_readPos)] = char(data[int(m_corruptAt - m_readPos)] ^ 0x5A);
        m_readPos += data.size();
        if (m_readBlock == m_lengthBlock) {
            // An announced 10 cuts the block to 10 bytes; an announced 100000 keeps that number in
            // the header but sends 8192 bytes, filled up with 0xA5. m_readPos has already moved on
            // by the true block size.
            const int sent = int(std::min<quint32>(m_announcedLength, MAX_BOGUS_LENGTH));
            data = data.leftJustified(sent, char(0xA5), true);
        }
        const quint32 announced = m_readBlock == m_lengthBlock ? m_announcedLength : quint32(data.size());
        QByteArray body = le32(announced) + data;
        // The sum covers the length field and the data, but not the code, the reserved byte or the
        // sum itself.
        quint16 sum = byteSum(body);
        if (m_readBlock == m_badSumBlock)
            sum = quint16(sum + 1);
        QByteArray frame;
        frame.append('\x06').append('\0').append(char(sum & 0xFF)).append(char(sum >> 8));
        answer(frame + body);
        ++m_readBlock;
        break;
    }
    case 0x07: {
        // Rounded up to whole blocks: 2500 bytes give 3, and an empty flash gives 0. A count of 0
        // or more set by the caller replaces this.
        const qint64 count = m_blockCount >= 0 ? m_blockCount : (m_flash.size() + BLOCK - 1) / BLOCK;
        answer(QByteArray(1, '\x07') + le32(quint32(count)));
        break;
    }
    case 0x08: answer(QByteArray(1, '\x08')); break;
    default: break;
    }
}

void BootloaderSim::onFrameDone()
{
    Frame f;
    f.code = quint8(m_frame.at(0));
    f.reserved = quint8(m_frame.at(1));
    f.checksum = quint16(quint8(m_frame.at(2)) | quint8(m_frame.at(3)) << 8);
    f.length = getLe32(m_frame, 4);
    f.data = m_frame.mid(HEADER);
    // A wrong checksum is only recorded; the data is still stored and echoed. The sum starts at
    // the length field, as in read answers.
    f.checksumOk = byteSum(m_frame.mid(4)) == f.checksum;
    f.firstByteUs = std::chrono::duration_cast<std::chrono::microseconds>(m_frameStart - m_start).count();
    m_frames.append(f);
    m_inFrame = false;
    if (m_silent)
        return;
    // Frames hold no address, so data is appended in order of arrival. Silence returns before
    // this, leaving the frame on record but the flash unchanged.
    m_flash += f.data;
    quint32 echo = f.length;
    if (m_unpaddedImage >= 0) {
        const qint64 left = std::max<qint64>(0, m_unpaddedImage - m_unpaddedSent);
        echo = quint32(std::min<qint64>(left, BLOCK));
        m_unpaddedSent += echo;
    }
    // The index lets flushOutput() stamp this frame's answeredUs once the echo is written.
    answer(QByteArray(1, '\x05') + le32(echo), m_frames.size() - 1);
}

void BootloaderSim::feed(const char *data, int length)
{
    // The caller holds m_mutex. The whole chunk goes on record first, even if the line drops
    // partway through it; a frame may be spread over several calls, as its state lives in members.
    m_received.append(data, length);
    for (int i = 0; i < length && m_master >= 0; ++i) {
        const quint8 b = quint8(data[i]);
        if (!m_inFrame) {
            ++m_requests[b];
            if (int(b) == m_holdFrom) {
                m_held = true;
                m_holdFrom = -1;
            }
            if (b != 0x05) {
                onRequest(b);
                continue;
            }
            m_inFrame = true;
            m_frame = QByteArray(1, char(b));
            m_frameStart = Clock::now();
        } else {
            m_frame.append(char(b));
        }
        ++m_frameBytes;
        // Checked before the frame is completed: with a threshold of 1032 the line drops on the
        // last byte of a first full frame (8 + 1024), which is then neither recorded nor answered.
        if (m_hangupAfter >= 0 && m_frameBytes >= m_hangupAfter) {
            closeLine();
            return;
        }
        if (m_frame.size() < HEADER)
            continue;
        const quint32 n = getLe32(m_frame, 4);
        // Checked before the length is used as an int, so a huge value cannot overflow the sum
        // below. Data bytes that follow such a header are read as requests. A length of 0
        // completes the frame at its header.
        if (n > quint32(BLOCK)) {
            // Not a frame a device would take: keep the header on record, wait for the next request.
            Frame f;
            f.code = quint8(m_frame.at(0));
            f.length = n;
            m_frames.append(f);
            m_inFrame = false;
        } else if (m_frame.size() == HEADER + int(n)) {
            onFrameDone();
        }
    }
}

// Writes every piece that is due. Returns true while the master cannot take more.
bool BootloaderSim::flushOutput(Clock::time_point now)
{
    if (m_master < 0) {
        m_out.clear();
        return false;
    }
    // Reported as not blocked, so run() does not ask for POLLOUT and wake up endlessly for a line
    // that has room.
    if (m_held)
        return false;
    while (!m_out.empty() && m_out.front().due <= now) {
        Piece &p = m_out.front();
        const Clock::time_point writing = Clock::now();
        const ssize_t n = ::write(m_master, p.bytes.constData(), size_t(p.bytes.size()));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return true;
            m_out.clear();
            return false;
        }
        // The rest stays at the front with its marks and goes out when the master has room again.
        if (n < p.bytes.size()) {
            p.bytes.remove(0, int(n));
            return true;
        }
        if (p.endsAnswer) {
            const Clock::time_point done = Clock::now();
            ++m_answers;
            m_answerTime += done - p.requestDone;
            // Taken before the write: the other side cannot have the echo any earlier, so a
            // pause measured from here is never longer than the real one.
            if (p.frameIndex >= 0 && p.frameIndex < m_frames.size())
                m_frames[p.frameIndex].answeredUs =
                    std::chrono::duration_cast<std::chrono::microseconds>(writing - m_start).count();
        }
        m_out.pop_front();
    }
    return false;
}

void BootloaderSim::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    char buf[4096];
    while (!m_stop) {
        if (m_hangupRequested) {
            m_hangupRequested = false;
            closeLine();
        }
        const bool blocked = flushOutput(Clock::now());
        // A chattering line has its next 03 on the way whenever nothing else is.
        if (m_chatter && m_chattering && m_out.empty() && m_master >= 0)
            queueEnterAnswer(Clock::now());

        timespec ts{};
        timespec *timeout = nullptr;
        // Without a timeout ppoll sleeps until a descriptor stirs. A blocked line waits for
        // POLLOUT and a held one for wake(); giving either a timeout for an overdue piece would
        // make the loop spin.
        if (!m_out.empty() && !blocked && !m_held) {
            // Held at zero because ppoll refuses a negative timeout, and a piece may fall due
            // between the flush and this line.
            const auto wait = std::max(Clock::duration::zero(), m_out.front().due - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            ts.tv_sec = time_t(ns / 1000000000);
            ts.tv_nsec = long(ns % 1000000000);
            timeout = &ts;
        }
        pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {m_master, short(POLLIN | (blocked ? POLLOUT : 0)), 0}};
        const nfds_t count = m_master >= 0 ? 2 : 1;

        lock.unlock();
        const int ready = ::ppoll(fds, count, timeout, nullptr);
        lock.lock();
        // A timeout or a signal leads back to the top, where flushOutput() sends what has become
        // due.
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            while (::read(m_wake[0], buf, sizeof buf) > 0) {}
        }
        // m_master is tested again because the lock was free during the sleep.
        if (count == 2 && m_master >= 0 && (fds[1].revents & POLLIN)) {
            for (;;) {
                const ssize_t n = ::read(m_master, buf, sizeof buf);
                if (n <= 0)
                    break;
                if (m_marker.isEmpty()) {
                    feed(buf, int(n));
                } else {
                    // Bytes before the marker are the code under test's; the marker is not.
                    m_beforeMarker.append(buf, int(n));
                    // Searched in everything gathered so far, since the marker may be split over
                    // two reads. Bytes behind it are kept too and fed in their order.
                    const int at = m_beforeMarker.indexOf(m_marker);
                    if (at >= 0) {
                        QByteArray bytes = m_beforeMarker;
                        bytes.remove(at, m_marker.size());
                        m_marker.clear();
                        m_beforeMarker.clear();
                        feed(bytes.constData(), bytes.size());
                        // Told only after feed(), so the waiting caller finds the bytes already
                        // handled.
                        m_changed.notify_all();
                    }
                }
                if (m_master < 0)
                    break;
            }
        }
    }
}
