// Container loading speed against a peer: firmware_load over a 64 MiB container (read,
// header through the public key, AES-256-ECB in place, byte sum) next to
// `openssl enc -d -aes-256-ecb -nopad` deciphering the same payload from a file, each the
// best of a few runs. The last line holds both rates and their ratio (ours / openssl).
//   bench_firmware [--mib N] [--runs N]
#include "container.h"
#include "firmware.h"
#include "keyfile.h"
#include "keys.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Packs a pseudo-random image into a container, then times two ways of deciphering it. The
// container goes to one temporary file and its enciphered payload, without the header block, to a
// second, so both sides handle the same ciphertext under the same key. The loader runs inside this
// process, while the peer is a spawned program whose start-up is part of its time. A shared status
// stops both loops at the first failure, and rates are printed only if it is still zero.
extern char **environ;

namespace {

const unsigned char kKey[32] = {0x3c, 0x1f, 0x85, 0x27, 0x90, 0x4e, 0xd2, 0x6b, 0x11, 0xa8, 0x5d,
                                0xf0, 0x73, 0x29, 0xc4, 0x0e, 0x9b, 0x62, 0x37, 0xe5, 0x48, 0xbc,
                                0x01, 0x7a, 0xd9, 0x56, 0x2f, 0x83, 0xe0, 0x14, 0xa6, 0x6d};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool write_whole(const std::string &path, const unsigned char *data, size_t size)
{
    // The file is closed even after a short write, and a failing fclose counts as a failure too,
    // because buffered bytes may only reach the disk then.
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// Runs a program and waits for it; its exit status, or -1.
int run(const std::vector<std::string> &args)
{
    // These pointers borrow the strings in args, which must stay unchanged until the spawn
    // returns.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so args[0] has to be a path to the program.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child ended by a signal gives -1, which no exit status (0 to 255) can be mistaken for.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int fail(const std::string &message)
{
    fprintf(stderr, "bench_firmware: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    long mib = 64;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--mib") == 0)
            mib = strtol(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--runs") == 0)
            runs = atoi(argv[i + 1]);
    }
    // Text that is not a number parses as 0 and is refused here. The upper limit of 1024 MiB also
    // keeps the image size, 1073741824 bytes, within the int lengths used for loading.
    if (mib < 1 || mib > 1024 || runs < 1 || runs > 100)
        return fail("usage: bench_firmware [--mib 1-1024] [--runs 1-100]");

    char dir_template[] = "/tmp/bench_firmware.XXXXXX";
    if (!mkdtemp(dir_template))
        return fail("cannot make a temporary folder");
    const std::string dir = dir_template;
    const std::string container_path = dir + "/bench.gxf";
    const std::string payload_path = dir + "/payload.bin";
    // Whatever happens, the 2 x 64 MiB of test files go again.
    struct Cleanup {
        // Holds references, so the three strings must be declared before the guard and thus
        // outlive it. The files go first because rmdir removes only an empty folder.
        const std::string &dir, &a, &b;
        ~Cleanup()
        {
            unlink(a.c_str());
            unlink(b.c_str());
            rmdir(dir.c_str());
        }
    } cleanup{dir, container_path, payload_path};

    std::string error;
    int status = 0;
    {
        // The image: cheap pseudo-random bytes, so nothing compresses or repeats.
        byte_vector image(size_t(mib) << 20);
        // The xorshift state must start nonzero, since zero would stay zero; the fixed seed gives
        // the same image on every run.
        uint64_t x = 0x9e3779b97f4a7c15ull;
        for (unsigned char &b : image) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = uint8_t(x >> 24);
        }
        pkey_ptr key = read_container_private_key(SAMPLE_PRIVATE_KEY, &error);
        byte_vector file;
        if (!key || !container_pack(key.get(), image, FIRMWARE_HEADER_FIELDS, kKey, &file, &error))
            return fail(error);
        // Rounds up to whole AES blocks: 17 bytes would give 32, while a whole number of MiB stays
        // as it is.
        const size_t payload = (image.size() + 15) / 16 * 16;
        if (!write_whole(container_path, file.data(), file.size()) ||
            !write_whole(payload_path, file.data() + FIRMWARE_HEADER_BLOCK, payload))
            return fail("cannot write the test files in " + dir);
        printf("container: %ld MiB image, %zu bytes, in %s\n", mib, file.size(), dir.c_str());
    }

    unsigned char modulus[256], exponent[3];
    if (!public_key_file_bytes(SAMPLE_PUBLIC_KEY, modulus, exponent, &error))
        return fail(error);
    rsa_key_t rsa;
    rsa_key_init(&rsa, modulus, 256, exponent, 3);
    aes_key_t aes;
    aes_key_init(&aes, kKey);

    // Larger than any real run, so the first measurement replaces it.
    double ours = 1e9;
    for (int i = 0; i < runs && status == 0; ++i) {
        unsigned char *buffer = nullptr, *image = nullptr;
        int size = 0, len = 0;
        const auto start = std::chrono::steady_clock::now();
        const int result = firmware_load(&rsa, &aes, container_path.c_str(), &buffer, &size, &image, &len);
        const double t = seconds_since(start);
        // Freed after the clock is read, so releasing memory is not timed. The pointer starts
        // null, which free accepts.
        free(buffer);
        if (result != 0)
            status = fail("firmware_load returned " + std::to_string(result));
        ours = std::min(ours, t);
    }
    aes_key_free(&aes);
    rsa_key_free(&rsa);

    static const char hex[] = "0123456789abcdef";
    std::string key_hex;
    for (unsigned char b : kKey) {
        // High digit first, as -K expects: 0x3c gives "3c".
        key_hex += hex[b >> 4];
        key_hex += hex[b & 15];
    }
    double peer = 1e9;
    for (int i = 0; i < runs && status == 0; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // Without -nopad, openssl would take the last block for padding and check it.
        const int result = run({OPENSSL_PROGRAM, "enc", "-d", "-aes-256-ecb", "-nopad", "-K", key_hex, "-in",
                                payload_path, "-out", "/dev/null"});
        const double t = seconds_since(start);
        if (result != 0)
            status = fail("openssl enc exited with " + std::to_string(result));
        peer = std::min(peer, t);
    }

    if (status != 0)
        return status;

    // Both rates divide the same size, so the ratio equals peer / ours: 64 MiB in 0.05 s against
    // 0.10 s is 1280 against 640 MiB/s, ratio 2.00.
    const double ours_rate = double(mib) / ours;
    const double peer_rate = double(mib) / peer;
    printf("firmware_load (read, RSA header, AES-256-ECB in place, sum16): best of %d %.3f s\n", runs, ours);
    printf("openssl enc -d -aes-256-ecb -nopad (process start, read, decipher, write): best of %d %.3f s\n",
           runs, peer);
    printf("firmware_load %.1f MiB/s, openssl enc %.1f MiB/s, ratio %.2f\n", ours_rate, peer_rate,
           ours_rate / peer_rate);
    return 0;
}
