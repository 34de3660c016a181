// Window tests' containers: an image packed with the sample key into a file of their own.
#pragma once

#include "container.h"
#include "keys.h"

#include <QString>
#include <QtGlobal>

// The sample private key (SAMPLE_PRIVATE_KEY, set by the test's CMake target); the test
// program stops with the reason when it cannot be read.
inline pkey_ptr sample_private_key()
{
    std::string error;
    pkey_ptr key = read_container_private_key(SAMPLE_PRIVATE_KEY, &error);
    if (!key)
        qFatal("%s: %s", SAMPLE_PRIVATE_KEY, error.c_str());
    return key;
}

// Packs `image` under `key` into `path` (replacing it) and returns the path; the test
// program stops with the reason when either step fails.
inline QString pack_to_file(EVP_PKEY *key, const byte_vector &image, const QString &path)
{
    static const unsigned char payload_key[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    byte_vector file;
    std::string error;
    if (!container_pack(key, image, 52, payload_key, &file, &error) ||
        !write_file(path.toStdString(), file.data(), file.size(), 0644, true, &error))
        qFatal("%s: %s", qPrintable(path), error.c_str());
    return path;
}
