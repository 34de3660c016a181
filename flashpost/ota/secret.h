// SecretBytes: a password, a private key's PEM text or a credential key, held so that no
// copy of it outlives its use.
//
// The value lives in one heap block of its own, wiped before the block is freed: when the
// value goes, when it is replaced (assignment, clear, growth), and when it is moved from,
// which hands the block over and leaves the source empty. It cannot be copied: a second
// copy would be one more place to wipe. QByteArray is not the storage because its copies
// share one block, and wiping one copy only detaches it, leaving the shared bytes behind.
//
// view() lends the bytes to Qt-taking calls without a copy (QByteArray::fromRawData); the
// view is good while the value lives unchanged, and a call that writes to it detaches a
// copy of its own, so only reading calls get a view.
#pragma once

#include <QByteArray>

#include <cstddef>

class SecretBytes
{
public:
    SecretBytes() = default;
    SecretBytes(const char *data, int size);
    // Copies the bytes in; wiping the source stays its owner's job (take() does both).
    SecretBytes(const QByteArray &bytes); // NOLINT(google-explicit-constructor): fields read as values
    SecretBytes(const char *text);        // NOLINT(google-explicit-constructor)
    ~SecretBytes() { clear(); }
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    // Moves the bytes of a QByteArray in and wipes the QByteArray (which must not share
    // its block, as a fresh result does not).
    static SecretBytes take(QByteArray &&bytes);

    const char *constData() const { return m_data; }
    char *data() { return m_data; }
    int size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    QByteArray view() const;

    void append(char c);
    void chop(int n); // drops the last n bytes (wiped at once)
    void clear();     // wipes and frees

    // Test seam: called with each block just before it is freed, after its wipe, so a
    // test can look at the bytes while they still belong to the program. Null: none.
    using ReleaseHook = void (*)(const char *block, int capacity);
    static void set_release_hook(ReleaseHook hook);

private:
    void reserve(int capacity);

    char *m_data = nullptr;
    int m_size = 0;
    int m_capacity = 0;
};
