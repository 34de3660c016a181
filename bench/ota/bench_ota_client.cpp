// Load for the OTA benchmark: `connections` threads fetch one file over TLS from
// 127.0.0.1, one request per connection, until `requests` downloads are done. A download
// counts only when the status is 200, Content-Length names the file's size and the body is
// the file, byte for byte. Prints one line:
//   ok=N failed=N seconds=S MiB/s=X conn/s=Y slowest=S [(failures by kind)]
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string base64(const std::string &s)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
        const unsigned v =
            unsigned(uint8_t(s[i])) << 16 | unsigned(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == s.size()) {
        const unsigned v = unsigned(uint8_t(s[i])) << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == s.size()) {
        const unsigned v = unsigned(uint8_t(s[i])) << 16 | unsigned(uint8_t(s[i + 1])) << 8;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Content-Length of an HTTP response header (names compared without case), or -1.
long content_length(const std::string &head)
{
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(tolower(c)); });
    const size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? -1 : atol(head.c_str() + at + 17);
}

// How a download ended; failures are counted by kind, since they tell a refused or
// dropped connection (a full listen queue) from a bad answer.
enum Outcome { DOWNLOADED, NO_CONNECTION, NO_HANDSHAKE, WRONG_ANSWER };

// One download: DOWNLOADED when the answer is a 200 whose Content-Length and body match `file`.
Outcome fetch(SSL_CTX *ctx, int port, const std::string &request, const std::string &file, long *bytes)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return NO_CONNECTION;
    }
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    Outcome outcome = NO_HANDSHAKE;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), int(request.size())) > 0) {
        const long expect = long(file.size());
        std::string head;
        long body = 0;
        bool in_body = false, same = true;
        char buf[65536];
        // Compares what arrived at body offset `body` with the file; counts it either way.
        auto take = [&](const char *p, long n) {
            same = same && body + n <= expect && memcmp(p, file.data() + body, size_t(n)) == 0;
            body += n;
        };
        // Reads until the server closes, so that bytes beyond the file count against it.
        for (;;) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                break;
            if (in_body) {
                take(buf, n);
            } else {
                head.append(buf, size_t(n));
                const size_t end = head.find("\r\n\r\n");
                if (end != std::string::npos) {
                    in_body = true;
                    const std::string rest = head.substr(end + 4);
                    head.resize(end + 2);
                    take(rest.data(), long(rest.size()));
                }
            }
            if (!same)
                break;
        }
        const bool ok =
            in_body && same && body == expect && content_length(head) == expect &&
            (head.compare(0, 13, "HTTP/1.0 200 ") == 0 || head.compare(0, 13, "HTTP/1.1 200 ") == 0);
        outcome = ok ? DOWNLOADED : WRONG_ANSWER;
        *bytes += body;
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
    return outcome;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0, connections = 16, requests = 400;
    std::string path, user, pass, file_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            port = atoi(v.c_str());
        else if (k == "--path")
            path = v;
        else if (k == "--user")
            user = v;
        else if (k == "--pass")
            pass = v;
        else if (k == "--connections")
            connections = atoi(v.c_str());
        else if (k == "--requests")
            requests = atoi(v.c_str());
        else if (k == "--file")
            file_path = v;
    }
    std::ifstream in(file_path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (port <= 0 || path.empty() || !in || connections <= 0 || connections > 5000 || requests <= 0 ||
        requests > 100000) {
        fprintf(stderr, "usage: bench_ota_client --port N --path /F --user U --pass P --file EXPECTED "
                        "[--connections C] [--requests R]\n");
        return 2;
    }
    // The same request for both servers: the device's credential headers, and no keep-alive.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nmalloc: " + base64(user) +
                                "\r\nfree: " + base64(pass) + "\r\nConnection: close\r\n\r\n";
    // The close alert to a server that has already closed must not end the load generator.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    std::atomic<int> next{0}, ok{0}, failed{0};
    std::atomic<int> by_kind[4] = {};
    std::atomic<long> bytes{0};
    std::atomic<long> slowest_us{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int c = 0; c < connections; ++c)
        pool.emplace_back([&] {
            long mine = 0, mine_slowest = 0;
            while (next++ < requests) {
                const auto t0 = std::chrono::steady_clock::now();
                const Outcome o = fetch(ctx, port, request, file, &mine);
                (o == DOWNLOADED ? ok : failed)++;
                by_kind[o]++;
                const long us = long(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count());
                mine_slowest = std::max(mine_slowest, us);
            }
            bytes += mine;
            long seen = slowest_us.load();
            while (mine_slowest > seen && !slowest_us.compare_exchange_weak(seen, mine_slowest)) {}
        });
    for (std::thread &t : pool)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SSL_CTX_free(ctx);
    printf("ok=%d failed=%d seconds=%.3f MiB/s=%.1f conn/s=%.1f slowest=%.3f", ok.load(), failed.load(),
           seconds, double(bytes.load()) / (1 << 20) / seconds, ok.load() / seconds, slowest_us.load() / 1e6);
    if (failed.load())
        printf(" (no connection %d, no handshake %d, wrong answer %d)", by_kind[NO_CONNECTION].load(),
               by_kind[NO_HANDSHAKE].load(), by_kind[WRONG_ANSWER].load());
    printf("\n");
    return failed.load() ? 1 : 0;
}
