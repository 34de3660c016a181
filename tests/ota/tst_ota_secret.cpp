// SecretBytes, the holder of passwords, private keys and credential keys: every way a
// value can go leaves its block wiped before the block is freed, and moving hands the
// block over without leaving a copy behind. The release hook sees each block after its
// wipe and before it is freed, while looking at it is still allowed.
#include "secret.h"

#include <QtTest>

#include <utility>
#include <vector>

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
};

QTEST_APPLESS_MAIN(TestOtaSecret)
#include "tst_ota_secret.moc"
