/*
 * Keeps a secret in one heap block per object. Constructors and append() get room from reserve();
 * growth and clear() both give up the old block through release(), which wipes it, calls the hook
 * if one is set, then frees it. Moves pass the block itself on. One hook, kept at file level,
 * serves all objects.
 */
#include "secret.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace {
SecretBytes::ReleaseHook g_release_hook = nullptr;

void release(char *block, int capacity)
{
    if (!block)
        return;
    // Wipes the full capacity, so bytes past the current size go too. A plain memset just before
    // delete[] could be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(block, size_t(capacity));
    if (g_release_hook)
        g_release_hook(block, capacity);
    delete[] block;
}
} // namespace

void SecretBytes::set_release_hook(ReleaseHook hook) { g_release_hook = hook; }

SecretBytes::SecretBytes(const char *data, int size)
{
    reserve(size);
    if (size > 0)
        memcpy(m_data, data, size_t(size));
    m_size = size > 0 ? size : 0;
}

SecretBytes::SecretBytes(const QByteArray &bytes) : SecretBytes(bytes.constData(), bytes.size()) {}

SecretBytes::SecretBytes(const char *text) : SecretBytes(text, text ? int(strlen(text)) : 0) {}

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0))
{}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept
{
    // Without this test a self-move would free the block in clear() and lose the value.
    if (this != &other) {
        clear();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

SecretBytes SecretBytes::take(QByteArray &&bytes)
{
    SecretBytes secret(bytes);
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes.clear();
    return secret;
}

QByteArray SecretBytes::view() const { return QByteArray::fromRawData(m_data, m_size); }

void SecretBytes::append(char c)
{
    // From empty, capacity goes 32, 64, 128: byte 33 moves the value to a block of 64.
    if (m_size == m_capacity)
        reserve(m_capacity < 32 ? 32 : m_capacity * 2);
    m_data[m_size++] = c;
}

void SecretBytes::chop(int n)
{
    // With size 10, n = 3 keeps 7 and wipes bytes 7 to 9; n = 12 keeps 0; a negative n keeps all
    // 10.
    const int keep = n >= m_size ? 0 : m_size - (n > 0 ? n : 0);
    if (m_data)
        OPENSSL_cleanse(m_data + keep, size_t(m_size - keep));
    m_size = keep;
}

void SecretBytes::clear()
{
    release(m_data, m_capacity);
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

// A larger block is a fresh one: the old block is wiped as it goes, so growing leaves no
// stale copy behind in freed memory.
void SecretBytes::reserve(int capacity)
{
    if (capacity <= m_capacity)
        return;
    char *block = new char[size_t(capacity)];
    if (m_size > 0)
        memcpy(block, m_data, size_t(m_size));
    release(m_data, m_capacity);
    m_data = block;
    m_capacity = capacity;
}
