// SecretBytes, the holder of passwords, private keys and credential keys: every way a
// value can go leaves its block wiped before the block is freed, and moving hands the
// block over without leaving a copy behind. The release hook sees each block after its
// wipe and before it is freed, while looking at it is still allowed.
//
// Then the request check, alone and in a whole download through the engine's real session
// and a real TLS client: no copy of the password a device presents, nor of its Base64, nor
// of the password it is checked against, is left in any heap block freed on the server's
// side (Qt's strings, std::string, OpenSSL's record buffers: every free() is watched), nor
// in the dead frames on the stack of the thread that checked it.
#include "ota_engine.h"
#include "ota_request.h"
#include "ota_settings.h"
#include "secret.h"
#include "selfsigned.h"
#include "tls_client.h"

#include <QtTest>

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WATCH_BY_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WATCH_BY_SANITIZER 1
#endif

// ---- every freed block, watched
//
// While armed, each heap block is searched for the needles just before it is freed, by
// whichever library frees it. The test client's thread is left out: the client holds the
// password too, and its copies are not the server's. Without AddressSanitizer this
// program's own free() and realloc() stand in front of the C library's (a realloc that
// moves the block becomes malloc, copy and free, so the old block is searched as well);
// with it, the sanitizer owns the allocator and its free hook does the same (its realloc
// always moves, through the same hook).
namespace freed {

constexpr int kMaxNeedles = 8;
constexpr int kMaxFinds = 32;

struct Needle {
    char bytes[128];
    size_t size;
    char name[64];
};
Needle g_needles[kMaxNeedles];
int g_needle_count = 0;

struct Find {
    int needle;
    size_t block_size;
    bool main_thread;
};
Find g_finds[kMaxFinds];
std::atomic<int> g_find_count{0};

std::atomic<bool> g_armed{false};
std::atomic<pthread_t> g_ignored_thread{pthread_t()};
pthread_t g_main_thread;

void look_into(const void *block, size_t size)
{
    if (!block || !g_armed.load(std::memory_order_acquire))
        return;
    const pthread_t self = pthread_self();
    if (pthread_equal(self, g_ignored_thread.load()))
        return;
    for (int i = 0; i < g_needle_count; ++i) {
        if (!memmem(block, size, g_needles[i].bytes, g_needles[i].size))
            continue;
        const int n = g_find_count.fetch_add(1);
        if (n < kMaxFinds)
            g_finds[n] = Find{i, size, bool(pthread_equal(self, g_main_thread))};
    }
}

} // namespace freed

#ifdef WATCH_BY_SANITIZER
// The sanitizer runtime's own interface (its header is not installed with every compiler).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                              void (*free_hook)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *block);
}
namespace {
void sanitizer_malloc_hook(const volatile void *, size_t) {}
void sanitizer_free_hook(const volatile void *block)
{
    const void *b = const_cast<const void *>(block);
    freed::look_into(b, __sanitizer_get_allocated_size(b));
}
void watch_frees() { __sanitizer_install_malloc_and_free_hooks(sanitizer_malloc_hook, sanitizer_free_hook); }
} // namespace
#else
extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *block);

void free(void *block) noexcept
{
    if (block)
        freed::look_into(block, malloc_usable_size(block));
    __libc_free(block);
}

void *realloc(void *block, size_t size) noexcept
{
    if (!block)
        return __libc_malloc(size);
    if (size == 0) { // as the C library does: the block is freed, and nothing returned
        free(block);
        return nullptr;
    }
    const size_t usable = malloc_usable_size(block);
    if (size <= usable)
        return block;
    void *moved = __libc_malloc(size);
    if (!moved)
        return nullptr;
    memcpy(moved, block, usable);
    free(block);
    return moved;
}
}
namespace {
void watch_frees() {}
} // namespace
#endif

namespace {

struct Released {
    const char *block;
    QByteArray bytes; // the whole block as it was when released
};
std::vector<Released> g_released;

void record_release(const char *block, int capacity)
{
    g_released.push_back({block, QByteArray(block, capacity)});
}

const QByteArray kValue = "s3cret-pass-1234 with some more bytes to fill a block";

enum class Ending { Destroyed, Cleared, MovedOver, Grown, TakenOver };

// ---- the password of a whole request, and where its copies are looked for

// 24 bytes: its Base64 has no padding, and neither appears anywhere else in the program.
const QByteArray kPassword = "Quartz-7c1e-Harbor-0931!";
const QByteArray kNearMiss = "Quartz-7c1e-Harbor-0932!";
const QByteArray kUser = "device";

QByteArray utf16(const QByteArray &ascii)
{
    QByteArray wide;
    for (char c : ascii)
        wide.append(c).append('\0');
    return wide;
}

// The needles for `secret`: its bytes and its Base64, each also as a QString holds them.
// Set while the watch is off.
void add_needles(const char *what, const QByteArray &secret)
{
    const QByteArray b64 = secret.toBase64();
    const QList<QPair<QByteArray, QByteArray>> forms{{"", secret},
                                                     {" in Base64", b64},
                                                     {" as UTF-16", utf16(secret)},
                                                     {" in Base64 as UTF-16", utf16(b64)}};
    for (const auto &form : forms) {
        QVERIFY(freed::g_needle_count < freed::kMaxNeedles);
        freed::Needle &n = freed::g_needles[freed::g_needle_count++];
        QVERIFY(size_t(form.second.size()) <= sizeof n.bytes);
        memcpy(n.bytes, form.second.constData(), size_t(form.second.size()));
        n.size = size_t(form.second.size());
        qsnprintf(n.name, sizeof n.name, "%s%s", what, form.first.constData());
    }
}

// Watches every free until it goes, then says what was found, one line per find.
class FreedWatch
{
public:
    FreedWatch()
    {
        freed::g_find_count = 0;
        freed::g_armed = true;
    }
    ~FreedWatch() { stop(); }
    QStringList stop()
    {
        freed::g_armed = false;
        QStringList finds;
        const int n = qMin(freed::g_find_count.load(), freed::kMaxFinds);
        for (int i = 0; i < n; ++i) {
            const freed::Find &f = freed::g_finds[i];
            finds << QStringLiteral("%1 in a freed block of %2 bytes (%3 thread)")
                         .arg(QLatin1String(freed::g_needles[f.needle].name))
                         .arg(f.block_size)
                         .arg(f.main_thread ? "the main" : "another");
        }
        if (freed::g_find_count > n)
            finds << QStringLiteral("... %1 finds in all").arg(freed::g_find_count.load());
        return finds;
    }
};

// The stacks of the threads that noted theirs (each one as it starts).
struct StackRange {
    quintptr low;
    size_t size;
};
std::mutex g_stack_lock;
std::vector<StackRange> g_stacks;

StackRange own_stack()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return {0, 0};
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) != 0)
        size = 0;
    pthread_attr_destroy(&attr);
    return {quintptr(low), size};
}

void note_own_stack()
{
    const StackRange stack = own_stack();
    std::lock_guard<std::mutex> hold(g_stack_lock);
    g_stacks.push_back(stack);
}

// The needles found in a thread's stack, its dead frames included, by any half of one:
// a copy the frames after it partly overwrote still counts. The stack is read through
// /proc/self/mem, which neither a sanitizer's poisoned bytes nor an unreadable page stop;
// *readable counts the bytes that could be read. The copy read is wiped before it goes.
QStringList needles_in_stack(const StackRange &stack, size_t *readable)
{
    QStringList finds;
    *readable = 0;
    const int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {QStringLiteral("/proc/self/mem cannot be opened")};
    std::vector<char> bytes(stack.size, '\0');
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < stack.size; at += page) {
        const size_t n = qMin(page, stack.size - at);
        if (pread(fd, bytes.data() + at, n, off_t(stack.low + at)) == ssize_t(n))
            *readable += n;
    }
    close(fd);
    for (int i = 0; i < freed::g_needle_count; ++i) {
        const freed::Needle &n = freed::g_needles[i];
        const size_t half = n.size / 2;
        for (size_t at = 0; at + half <= n.size; ++at) {
            if (memmem(bytes.data(), bytes.size(), n.bytes + at, half)) {
                finds << QStringLiteral("%1 on the stack").arg(QLatin1String(n.name));
                break;
            }
        }
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return finds;
}

// A new thread may be given the stack an ended one left, dead frames and all: this clears
// what lies below its caller's frame.
Q_NEVER_INLINE void clear_inherited_stack()
{
    char area[128 * 1024];
    OPENSSL_cleanse(area, sizeof area);
}

// Runs `work` on a thread of its own, then reads that thread's stack while it waits: the
// needles left there.
QStringList needles_left_on_stack(const std::function<void()> &work)
{
    StackRange stack{0, 0};
    std::atomic<bool> done{false}, read{false};
    std::thread t([&] {
        // The wait below calls usleep. Its first call in the process goes through the
        // dynamic linker, whose frame is large enough to cover the dead frame; made here,
        // before the stack is cleared, that happens whichever thread gets there first.
        usleep(0);
        clear_inherited_stack();
        stack = own_stack();
        work();
        done = true;
        while (!read)
            usleep(1000);
    });
    while (!done)
        usleep(1000);
    size_t readable = 0;
    QStringList finds = needles_in_stack(stack, &readable);
    read = true;
    t.join();
    if (stack.size == 0 || readable != stack.size)
        finds << QStringLiteral("the stack could not be read whole");
    return finds;
}

// Leaves `secret` in a frame of its own that has returned.
Q_NEVER_INLINE void leave_in_dead_frame(const QByteArray &secret)
{
    volatile char frame[256];
    for (int i = 0; i < secret.size() && i < int(sizeof frame); ++i)
        frame[i] = secret[i];
}

// What a device sends: its user name and `sent` as Base64, broken up by spaces when
// `spaced` (which the check ignores).
QByteArray device_request(const QByteArray &sent, bool spaced)
{
    QByteArray value = sent.toBase64();
    if (spaced)
        value.insert(20, ' ').insert(9, "  ").insert(3, ' ');
    return "GET /firmware.gxf HTTP/1.1\r\nmalloc: " + kUser.toBase64() + "\r\nfree: " + value + "\r\n\r\n";
}

void add_request_rows()
{
    QTest::addColumn<QByteArray>("sent"); // the password the device presents
    QTest::addColumn<bool>("spaced");
    QTest::addColumn<bool>("served");
    QTest::newRow("right password") << kPassword << false << true;
    QTest::newRow("right password, spaces in its Base64") << kPassword << true << true;
    QTest::newRow("a near miss") << kNearMiss << false << false;
}

// The needles for a request that sent `sent`, checked against kPassword.
void set_request_needles(const QByteArray &sent)
{
    freed::g_needle_count = 0;
    add_needles("the password", kPassword);
    if (sent != kPassword)
        add_needles("the password sent", sent);
}

enum class Copy { QtFree, CppDelete, ReallocMoved, OpenSslFree, DeadFrame };

} // namespace

class TestOtaSecret : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        g_released.clear();
        SecretBytes::set_release_hook(record_release);
    }

    void cleanup() { SecretBytes::set_release_hook(nullptr); }

    void wiped_whichever_way_it_goes_data()
    {
        QTest::addColumn<int>("ending");
        QTest::newRow("destroyed") << int(Ending::Destroyed);
        QTest::newRow("cleared") << int(Ending::Cleared);
        QTest::newRow("another value moved over it") << int(Ending::MovedOver);
        QTest::newRow("grown past its block") << int(Ending::Grown);
        QTest::newRow("moved into a holder that then goes") << int(Ending::TakenOver);
    }

    void wiped_whichever_way_it_goes()
    {
        QFETCH(int, ending);
        const char *block = nullptr;
        {
            SecretBytes secret(kValue);
            block = secret.constData();
            QCOMPARE(secret.view(), kValue);
            switch (Ending(ending)) {
            case Ending::Destroyed: break;
            case Ending::Cleared:
                secret.clear();
                QVERIFY(secret.isEmpty());
                break;
            case Ending::MovedOver: secret = SecretBytes("other"); break;
            case Ending::Grown:
                for (int i = 0; i < 200; ++i)
                    secret.append('x');
                QVERIFY(secret.constData() != block);
                QCOMPARE(secret.view().left(kValue.size()), kValue);
                break;
            case Ending::TakenOver: {
                SecretBytes holder = std::move(secret);
                QCOMPARE(static_cast<const void *>(holder.constData()), static_cast<const void *>(block));
                break;
            }
            }
        }
        bool seen = false;
        for (const Released &r : g_released) {
            QCOMPARE(r.bytes.count('\0'), r.bytes.size()); // every released block, all zero
            seen = seen || r.block == block;
        }
        QVERIFY2(seen, "the value's own block was never released");
    }

    // A move hands the block itself over: nothing is copied, so nothing is left to wipe.
    void moving_leaves_nothing_behind()
    {
        SecretBytes source(kValue);
        const char *block = source.constData();
        SecretBytes moved(std::move(source));
        QCOMPARE(static_cast<const void *>(moved.constData()), static_cast<const void *>(block));
        QVERIFY(!source.constData()); // NOLINT(bugprone-use-after-move): what is left behind is the point
        QCOMPARE(source.size(), 0);
        QVERIFY(g_released.empty());

        SecretBytes assigned;
        assigned = std::move(moved);
        QCOMPARE(static_cast<const void *>(assigned.constData()), static_cast<const void *>(block));
        QVERIFY(!moved.constData()); // NOLINT(bugprone-use-after-move)
        QVERIFY(g_released.empty());
        QCOMPARE(assigned.view(), kValue);
    }

    // Bytes cut off the end are wiped at once, in the block that stays.
    void chopped_bytes_are_wiped()
    {
        SecretBytes secret("password\r");
        secret.chop(1);
        QCOMPARE(secret.view(), QByteArray("password"));
        QCOMPARE(secret.constData()[8], '\0');
        secret.chop(100);
        QVERIFY(secret.isEmpty());
        QCOMPARE(QByteArray(secret.constData(), 9), QByteArray(9, '\0'));
    }

    // take() keeps the value and leaves the QByteArray it came from empty.
    void take_empties_the_source()
    {
        QByteArray plain = kValue;
        plain.detach();
        const SecretBytes secret = SecretBytes::take(std::move(plain));
        QCOMPARE(secret.view(), kValue);
        QVERIFY(plain.isEmpty()); // NOLINT(bugprone-use-after-move): take() clears, it does not move
    }

    // ---- a whole request

    void initTestCase()
    {
        freed::g_main_thread = pthread_self();
        watch_frees();
        QCOMPARE(make_self_signed({0x7f000001}, {QStringLiteral("localhost")}, 2, &m_cert, &m_key), 0);
    }

    // The watch itself: a copy left behind by each library the server uses, or left in a
    // dead stack frame, is found. Without this a watch that saw nothing would pass.
    void the_watch_finds_a_copy_data()
    {
        QTest::addColumn<int>("copy");
        QTest::newRow("QByteArray") << int(Copy::QtFree);
        QTest::newRow("std::string") << int(Copy::CppDelete);
        QTest::newRow("QByteArray grown, its old block moved") << int(Copy::ReallocMoved);
        QTest::newRow("OpenSSL") << int(Copy::OpenSslFree);
        QTest::newRow("a dead stack frame") << int(Copy::DeadFrame);
    }
    void the_watch_finds_a_copy()
    {
        QFETCH(int, copy);
        freed::g_needle_count = 0;
        add_needles("the password", kPassword);
        if (Copy(copy) == Copy::DeadFrame) {
            const QStringList finds = needles_left_on_stack([] { leave_in_dead_frame(kPassword); });
            QCOMPARE(finds, QStringList{"the password on the stack"});
            return;
        }
        FreedWatch watch;
        switch (Copy(copy)) {
        case Copy::QtFree: {
            const QByteArray copy(kPassword.constData(), kPassword.size()); // a block of its own
            QVERIFY(copy.constData() != kPassword.constData());
            break;
        }
        case Copy::CppDelete: {
            // Longer than the string's own short buffer: a heap block.
            const std::string copy(kPassword.constData(), size_t(kPassword.size()));
            QVERIFY(QByteArray::fromRawData(copy.data(), int(copy.size())).startsWith(kPassword));
            break;
        }
        case Copy::ReallocMoved: {
            QByteArray grown(kPassword.constData(), kPassword.size());
            const char *block = grown.constData();
            grown.append(QByteArray(1 << 20, ' '));
            QVERIFY(grown.constData() != block);
            grown.fill('\0');
            break;
        }
        case Copy::OpenSslFree: {
            void *block = OPENSSL_malloc(size_t(kPassword.size()));
            memcpy(block, kPassword.constData(), size_t(kPassword.size()));
            OPENSSL_free(block);
            break;
        }
        case Copy::DeadFrame: break;
        }
        const QStringList finds = watch.stop();
        QCOMPARE(finds.size(), 1);
        QVERIFY2(finds.first().startsWith(QLatin1String("the password in a freed block of")),
                 qPrintable(finds.first()));
    }

    // The request check alone: neither a block it frees nor a dead frame on its stack
    // holds the password sent, or the one it is checked against, in any form. The caller
    // wipes the request itself, as the session does.
    void the_check_leaves_no_copy_data() { add_request_rows(); }
    void the_check_leaves_no_copy()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, spaced);
        QFETCH(bool, served);
        set_request_needles(sent);
        QByteArray request = device_request(sent, spaced);
        request.detach();
        bool accepted = !served;
        FreedWatch watch;
        const QStringList on_stack = needles_left_on_stack([&] {
            accepted = check_request(request.constData(), request.size(), QStringLiteral("firmware.gxf"),
                                     QString::fromLatin1(kUser), kPassword);
            OPENSSL_cleanse(request.data(), size_t(request.size()));
        });
        const QStringList copies = watch.stop() + on_stack;
        QCOMPARE(accepted, served);
        QVERIFY2(copies.isEmpty(), qPrintable(copies.join(QLatin1Char('\n'))));
    }

    // A device's request through the engine's real session, over a real TLS client. Once it
    // has been served or refused, no heap block the server freed, nor the dead frames on the
    // stack of the thread that served it, holds the password it sent, or the one it was
    // checked against, in any form.
    void no_copy_outlives_a_request_data() { add_request_rows(); }
    void no_copy_outlives_a_request()
    {
        QFETCH(QByteArray, sent);
        QFETCH(bool, spaced);
        QFETCH(bool, served);
        set_request_needles(sent);
        {
            std::lock_guard<std::mutex> hold(g_stack_lock);
            g_stacks.clear();
        }
        QByteArray image(20000, '\0');
        for (int i = 0; i < image.size(); ++i)
            image[i] = char(i * 13 + i / 241);

        auto engine = std::make_unique<OtaEngine>();
        engine->set_thread_starter([](QThread &thread) {
            QObject::connect(&thread, &QThread::started, [] { note_own_stack(); });
            thread.start();
            return thread.isRunning() || thread.isFinished();
        });
        {
            OtaCredentials c;
            c.certificate = m_cert;
            c.private_key = SecretBytes(m_key);
            c.user = kUser;
            c.password = SecretBytes(kPassword);
            QCOMPARE(engine->set_credentials(c, OtaLimits()), int(OtaEngine::SETTINGS_OK));
        }
        const quint16 port = free_port();
        QCOMPARE(engine->start_image(image, QStringLiteral("firmware.gxf"),
                                     QStringLiteral("Mon, 14 Dec 2026 18:10:42 GMT"), port,
                                     QHostAddress::LocalHost),
                 int(OtaEngine::START_OK));

        FreedWatch watch;
        TlsClientOptions o;
        o.trust_pem = m_cert;
        const TlsClientResult r = in_background([&] {
            // The client's own copies are not the server's.
            freed::g_ignored_thread = pthread_self();
            return tls_fetch(port, device_request(sent, spaced), o);
        });
        freed::g_ignored_thread = pthread_t();
        QVERIFY2(r.handshake, qPrintable(r.error));
        if (served)
            QVERIFY(r.received.startsWith("HTTP/1.0 200 OK\r\n") && r.received.endsWith(image));
        else
            QCOMPARE(r.received, QByteArray());
        engine->end_sessions_and_wait();

        // The session's thread waits for its next session now; its stack is read before it
        // ends (its end gives the unused part of the stack back to the system, wiping it).
        std::vector<StackRange> stacks;
        {
            std::lock_guard<std::mutex> hold(g_stack_lock);
            stacks = g_stacks;
        }
        QCOMPARE(int(stacks.size()), 1);
        size_t readable = 0;
        const QStringList on_stack = needles_in_stack(stacks.front(), &readable);
        QVERIFY2(engine->thread_count() == 1, "the session's thread ended before its stack was read");
        QCOMPARE(readable, stacks.front().size);

        // Ending the engine frees the context, the sessions' threads and their TLS state.
        engine.reset();
        const QStringList copies = watch.stop() + on_stack;
        QVERIFY2(copies.isEmpty(), qPrintable(copies.join(QLatin1Char('\n'))));
    }

private:
    QByteArray m_cert, m_key;
};

QTEST_GUILESS_MAIN(TestOtaSecret)
#include "tst_ota_secret.moc"
