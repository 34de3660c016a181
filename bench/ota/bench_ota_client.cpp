// Load for the OTA benchmark: `connections` threads fetch one file over TLS from
// 127.0.0.1, one request per connection, until `requests` downloads are done. Every body
// is checked for its length. Prints one line:
//   ok=N failed=N seconds=S MiB/s=X conn/s=Y
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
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
        const unsigned v = unsigned(uint8_t(s[i])) << 16 | unsigned(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
        out += t[v >> 18]; out += t[(v >> 12) & 63]; out += t[(v >> 6) & 63]; out += t[v & 63];
    }
    if (i + 1 == s.size()) {
        const unsigned v = unsigned(uint8_t(s[i])) << 16;
        out += t[v >> 18]; out += t[(v >> 12) & 63]; out += "==";
    } else if (i + 2 == s.size()) {
        const unsigned v = unsigned(uint8_t(s[i])) << 16 | unsigned(uint8_t(s[i + 1])) << 8;
        out += t[v >> 18]; out += t[(v >> 12) & 63]; out += t[(v >> 6) & 63]; out += '=';
    }
    return out;
}

// One download: true when the body after the header has `expect` bytes.
bool fetch(SSL_CTX *ctx, int port, const std::string &request, long expect, long *bytes)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = false;
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), int(request.size())) > 0) {
        std::string head;
        long body = 0;
        bool in_body = false;
        char buf[65536];
        for (;;) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                break;
            if (in_body) {
                body += n;
            } else {
                head.append(buf, size_t(n));
                const size_t end = head.find("\r\n\r\n");
                if (end != std::string::npos) {
                    in_body = true;
                    body = long(head.size() - end - 4);
                }
            }
            if (in_body && body >= expect)
                break;
        }
        ok = in_body && body == expect && head.compare(0, 12, "HTTP/1.0 200") * head.compare(0, 12, "HTTP/1.1 200") == 0;
        *bytes += body;
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0, connections = 16, requests = 400;
    long expect = -1;
    std::string path, user, pass;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--port") port = atoi(v.c_str());
        else if (k == "--path") path = v;
        else if (k == "--user") user = v;
        else if (k == "--pass") pass = v;
        else if (k == "--connections") connections = atoi(v.c_str());
        else if (k == "--requests") requests = atoi(v.c_str());
        else if (k == "--bytes") expect = atol(v.c_str());
    }
    if (port <= 0 || path.empty() || expect < 0 || connections <= 0 || requests <= 0 || requests > 100000) {
        fprintf(stderr, "usage: bench_ota_client --port N --path /F --user U --pass P --bytes B "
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
    std::atomic<long> bytes{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int c = 0; c < connections; ++c)
        pool.emplace_back([&] {
            long mine = 0;
            while (next++ < requests)
                (fetch(ctx, port, request, expect, &mine) ? ok : failed)++;
            bytes += mine;
        });
    for (std::thread &t : pool)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SSL_CTX_free(ctx);
    printf("ok=%d failed=%d seconds=%.3f MiB/s=%.1f conn/s=%.1f\n", ok.load(), failed.load(), seconds,
           double(bytes.load()) / (1 << 20) / seconds, ok.load() / seconds);
    return failed.load() ? 1 : 0;
}
