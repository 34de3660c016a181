// Shared by the fuzz targets. A broken invariant ends the run the way a sanitizer finding
// does: libFuzzer keeps the input as a reproducer, and the regression runner of the normal
// test suite fails on it. The reader hands out the fuzzer's bytes field by field and
// reads zeros once they run out, so every input, however short, is a complete script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_failed(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "fuzz: invariant broken at %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) \
            fuzz_failed(#cond, __FILE__, __LINE__); \
    } while (0)

// Equality with both values in the report: most findings are told by the numbers alone.
#define FUZZ_CHECK_EQ(actual, expected) \
    do { \
        const long long fuzz_a_ = static_cast<long long>(actual); \
        const long long fuzz_e_ = static_cast<long long>(expected); \
        if (fuzz_a_ != fuzz_e_) { \
            std::fprintf(stderr, "fuzz: %s is %lld, expected %lld\n", #actual, fuzz_a_, fuzz_e_); \
            fuzz_failed(#actual " == " #expected, __FILE__, __LINE__); \
        } \
    } while (0)

class FuzzReader
{
public:
    FuzzReader(const uint8_t *data, size_t size) : m_p(data), m_left(size) {}

    bool empty() const { return m_left == 0; }
    size_t remaining() const { return m_left; }

    uint8_t byte()
    {
        if (m_left == 0)
            return 0;
        --m_left;
        return *m_p++;
    }

    uint16_t le16()
    {
        const uint16_t lo = byte();
        return uint16_t(lo | byte() << 8);
    }

    // Up to `n` bytes from the current position; *got says how many there were.
    const uint8_t *take(size_t n, size_t *got)
    {
        const uint8_t *at = m_p;
        *got = n < m_left ? n : m_left;
        m_p += *got;
        m_left -= *got;
        return at;
    }

    // Everything that is left.
    const uint8_t *rest(size_t *got) { return take(m_left, got); }

private:
    const uint8_t *m_p;
    size_t m_left;
};

// Both entry points of every target, as libFuzzer calls them; the regression runner calls
// them the same way.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
