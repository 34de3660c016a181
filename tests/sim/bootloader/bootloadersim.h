// BootloaderSim: a device boot loader on the master side of a pseudo-terminal.
//
// The code under test opens portName() (the slave, "/dev/pts/N") like any serial port and
// talks the boot-loader byte protocol; the simulator answers like a device and records
// every byte it received. It runs in a thread of its own (a poll loop on the master), so
// the caller's thread and the worker's thread stay free, and every call below may be made
// from any thread at any time.
//
// Device model: a flash that erase empties and each write frame appends to; read-back
// serves it in blocks of 1024 bytes (from the start after any other request); the block
// count answer is the number of blocks held unless set. Every request received is
// answered, each enter request too, and answers leave in the order of their requests:
//   03 -> 03                      04 -> 04 + erase count (u32)
//   05 frame -> 05 + length echo  06 -> block frame (06, 00, sum16, length, data)
//   07 -> 07 + block count        08 -> 08 (a test injects the 01 of the application starting)
// Anything else is recorded and ignored.
//
// Fault knobs: silence, ignoring the first enter requests, a delay before every answer,
// enter answers lagging behind the enter requests (as behind a USB adapter that holds
// received bytes: the requests keep coming meanwhile), a line that never falls quiet after
// an enter answer, answers cut into pieces with gaps, the unpadded length echoed, an erase
// count of 0 (set it), a read-back block with a bad checksum or an announced length over
// 1024, closing the line after so many bytes of write frames (mid-frame if wanted) or at
// once.
//
// Time: the code under test decides by the clock (the worker's quiet time after entering),
// so the simulator answers as a device on hardware of its own would, whatever else the
// machine is doing: its thread runs at real-time priority where the system allows that
// (root; elsewhere at normal priority, which a quiet machine serves as well). Where a test
// needs the device to wait for an event rather than a time, it holds answers until told
// (holdAnswers), paces lagging enter answers by the requests that come in rather than by
// delays (setEnterAnswerLag), and keeps a line busy until told (setEnterChatter).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

class BootloaderSim
{
public:
    // One write frame as received.
    struct Frame {
        quint8 code = 0;
        quint8 reserved = 0;
        quint16 checksum = 0;    // as sent
        quint32 length = 0;      // data length field
        QByteArray data;         // the length field's worth of data bytes (pad included)
        bool checksumOk = false; // checksum equals the byte sum of length field and data
        qint64 firstByteUs = 0;  // first byte received, microseconds since the simulator started
        qint64 answeredUs = -1;  // the echo's last piece began to leave (-1: not answered)
    };

    BootloaderSim();
    ~BootloaderSim();
    BootloaderSim(const BootloaderSim &) = delete;
    BootloaderSim &operator=(const BootloaderSim &) = delete;

    bool isValid() const;     // the pty exists and the thread runs
    QString portName() const; // slave path for the code under test

    // ---- device state
    void setEraseCount(quint32 blocks);     // erase answer value (default 256); 0 is a fault
    void setBlockCount(qint64 count);       // block count answer; negative: blocks held (default)
    void setFlash(const QByteArray &bytes); // what read-back serves
    QByteArray flash() const;

    // ---- fault knobs
    void setSilent(bool silent);             // record, never answer
    void setIgnoredEnterRequests(int count); // the first `count` enter requests go unanswered
    void setAnswerDelay(int ms);             // pause before every answer
    // Enter answers are held until `requests` further enter requests have come; from then
    // on they leave one every ENTER_PACE_MS, the ones owed by later requests included, until
    // none is owed (0: off, each answered at once).
    void setEnterAnswerLag(int requests);
    // While on, the first enter answer is followed by a 03 every ENTER_PACE_MS, without end:
    // a line that never falls quiet until this is turned off.
    void setEnterChatter(bool on);
    void setSplit(int pieceSize, int gapMs); // answers in pieces of pieceSize bytes (0: whole)
    void setUnpaddedEcho(int imageSize);     // echo the image bytes a frame carries, not its
                                             // padded length (-1: off)
    void setReadBadChecksum(int block);      // read-back block index with a wrong sum (-1: off)
    void setReadCorruption(qint64 offset);   // read-back serves the flash byte at `offset`
                                             // changed, with a checksum that fits (a cell
                                             // that did not take the write; -1: off)
    void setReadAnnouncedLength(int block, quint32 length); // that block announces `length`
                                                            // and carries that many bytes (block -1: off)
    void setHangupAfterWriteBytes(qint64 bytes);            // close the line once this many bytes of write
                                                            // frames have arrived (-1: off)
    // While on, answers (and injected bytes) wait; turned off, they leave in order, those
    // already due at once. For a test that must act while the code under test waits.
    void holdAnswers(bool hold);
    // Holds answers from the next request with this command code on, its own answer
    // included, as holdAnswers(true) would at that moment (-1: off). A board then waits
    // at that step without retrying, however long the test takes.
    void holdAnswersFrom(int code);

    // Sends bytes on its own, after `delayMs`, as a device would (application running...).
    void inject(const QByteArray &bytes, int delayMs = 0);
    // Closes the line now, like an unplugged adapter: the master and every slave descriptor
    // of the simulator are closed, so the other side sees a hang-up. Returns once done.
    void hangup();
    bool lineUp() const;

    // ---- what the code under test has done with the line
    // Returns once every byte written to the line before the call is in the records
    // below: a marker sent through the line after them has arrived (false when it did not
    // within `timeoutMs`, or the line is closed). The code under test must not be writing
    // meanwhile (its port closed, or its thread stopped): bytes it writes during the call
    // are taken all the same, but no later ones are waited for.
    bool waitDelivered(int timeoutMs = 10000);
    // Whether a descriptor of this process other than the simulator's own has the line
    // open: false once the code under test (in this process) has closed its port.
    bool openElsewhere() const;

    // ---- records
    QByteArray received() const;         // every byte, in order
    int requestCount(quint8 code) const; // requests seen by command code
    QList<Frame> frames() const;         // write frames
    QByteArray written() const;          // data of all write frames, in order
    int answersSent() const;             // answers fully written (injections not counted)
    // Total time between a request's last byte arriving and its answer's last byte leaving,
    // configured delays and gaps included.
    double answerSeconds() const;
    void clearRecords();

private:
    struct Piece {
        std::chrono::steady_clock::time_point due;
        QByteArray bytes;
        int frameIndex = -1;     // write frame whose echo this piece ends
        bool endsAnswer = false; // last piece of an answer
        std::chrono::steady_clock::time_point requestDone;
    };

    void run();
    void closeLine();
    void feed(const char *data, int length);
    void onRequest(quint8 code);
    void onFrameDone();
    void answer(const QByteArray &bytes, int frameIndex = -1);
    void queue(const QByteArray &bytes, int delayMs, bool isAnswer, int frameIndex);
    void queueEnterAnswer(std::chrono::steady_clock::time_point due);
    void raisePriority();
    bool flushOutput(std::chrono::steady_clock::time_point now);
    qint64 nowUs() const;
    void wake();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::thread m_thread;
    int m_master = -1;
    int m_slave = -1;          // kept open so the master never reads EIO while no one else has it
    quint64 m_slaveDevice = 0; // st_rdev of the slave
    int m_wake[2] = {-1, -1};
    bool m_stop = false;
    bool m_hangupRequested = false;
    QString m_portName;
    std::chrono::steady_clock::time_point m_start;

    // device state
    quint32 m_eraseCount = 256;
    qint64 m_blockCount = -1;
    QByteArray m_flash;
    int m_readPos = 0;
    int m_readBlock = 0;

    // knobs
    bool m_silent = false;
    int m_ignoreEnter = 0;
    int m_answerDelayMs = 0;
    int m_enterLag = 0;
    int m_enterOwed = 0;        // enter requests held by the lag, not yet queued
    bool m_enterPacing = false; // the lag has been reached: owed answers are paced out
    bool m_chatter = false;
    bool m_chattering = false; // an enter answer has gone out while chatter is on
    bool m_held = false;
    int m_holdFrom = -1;
    int m_pieceSize = 0;
    int m_gapMs = 0;
    int m_unpaddedImage = -1;
    qint64 m_unpaddedSent = 0;
    int m_badSumBlock = -1;
    qint64 m_corruptAt = -1;
    int m_lengthBlock = -1;
    quint32 m_announcedLength = 0;
    qint64 m_hangupAfter = -1;

    // parser
    QByteArray m_frame; // write frame being collected
    bool m_inFrame = false;
    std::chrono::steady_clock::time_point m_frameStart;

    // waitDelivered's marker while it is on its way, and what arrived with it
    QByteArray m_marker;
    QByteArray m_beforeMarker;

    // records
    QByteArray m_received;
    int m_requests[256] = {};
    QList<Frame> m_frames;
    qint64 m_frameBytes = 0;
    int m_answers = 0;

    std::chrono::steady_clock::duration m_answerTime{};

    std::deque<Piece> m_out;
    std::chrono::steady_clock::time_point m_lastDue;
    std::chrono::steady_clock::time_point m_lastEnterDue;

public:
    static constexpr int ENTER_PACE_MS = 5; // a device's own pace for lagging enter answers
};
