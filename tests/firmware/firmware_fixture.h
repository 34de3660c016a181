// Helpers shared by the container tests: console capture at a fixed clock, key records
// from PEM files, and fixture containers (good and deliberately broken).
#pragma once

#include "container.h"
#include "firmware.h"
#include "keys.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <functional>
#include <memory>

// Captures the loader's console lines as flashpost writes them, stamped 2026-01-02
// 09:05:03.007 UTC. text() ends the capture; the destructor does too, restoring standard
// output and the wall clock and taking the loader's hook away again.
class ConsoleCapture
{
public:
    ConsoleCapture();
    ~ConsoleCapture();
    QByteArray text();

private:
    char *m_data = nullptr;
    size_t m_size = 0;
    FILE *m_stream = nullptr;
};

// The exact console line for `message` at the capture's clock ("" gives no line at all).
QByteArray console_line(const char *message);

// A key set up from a PEM public key file (set up without a key when the file cannot be
// read, so every load with it fails).
class PublicKeyRecord
{
public:
    explicit PublicKeyRecord(const char *pem_path);
    bool ok() const { return m_ok; }
    rsa_key_t *get() { return m_key->record(); }
    FirmwareKey &key() { return *m_key; }

private:
    std::unique_ptr<FirmwareKey> m_key;
    bool m_ok = false;
};

// A fixed, recognisable payload key (A0 A1 ... BF).
extern const unsigned char kPayloadKey[32];

// Deterministic image bytes that differ from block to block.
byte_vector pattern(size_t size, unsigned seed = 1);
QByteArray qbytes(const byte_vector &v);

// A container whose header block carries `header` (its plain bytes passed through `tweak`
// before signing, when given) and whose payload is laid out and enciphered according to
// `layout` (the same header when null). Aborts the test program if signing fails.
QByteArray make_container(EVP_PKEY *key, const firmware_header &header, const byte_vector &payload,
                          const firmware_header *layout = nullptr,
                          const std::function<void(byte_vector &)> &tweak = {});

// Writes bytes to a file, replacing it; false on any error.
bool write_bytes(const QString &path, const QByteArray &data);

// Reads a whole file; empty when it cannot be read.
QByteArray read_all(const QString &path);
