/* A plain C program on the shared library, as another program would use it: the nine
 * calls, the records and the result codes from gx.h alone. A child process plays a device
 * on 127.0.0.2:60000 for one UDP session. */
#define _GNU_SOURCE
#include <gx.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;

#define CHECK(cond) \
    do { \
        if (!(cond)) { \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures; \
        } \
    } while (0)

/* Answers until the goodbye: the greeting and goodbye with status 0, the parameter block
   with a known pattern. */
static void play_device(int sock)
{
    for (;;) {
        unsigned char req[64], ans[34];
        struct sockaddr_in from;
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(sock, req, sizeof req, 0, (struct sockaddr *)&from, &len);
        if (n < 2)
            _exit(2);
        size_t out = 2;
        ans[0] = req[0];
        ans[1] = 0xAA;
        if (req[0] == 0x03) {
            for (int i = 0; i < 32; ++i)
                ans[2 + i] = (unsigned char)i;
            out = 34;
        }
        sendto(sock, ans, out, 0, (struct sockaddr *)&from, len);
        if (req[0] == 0x01)
            _exit(0);
    }
}

/* As root, move to a network namespace of our own with only loopback up, so the fixed
   port 60000 meets no other program. Elsewhere share the host's loopback. */
static void private_loopback(void)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        return;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq req;
    memset(&req, 0, sizeof req);
    strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &req) == 0) {
        req.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &req);
    }
    if (s >= 0)
        close(s);
}

int main(void)
{
    private_loopback();

    gx_dev list[GX_MAX_LIST];
    gx_param param;
    gx_info info;
    gx_relay_req relay = {4, 0, 0, 0, 0, 0};

    CHECK(sizeof(gx_dev) == 36 && sizeof(gx_param) == 32);
    CHECK(sizeof(gx_info) == 18 && sizeof(gx_relay_req) == 8);

    CHECK(gx_init() >= 0);
    int n = gx_dev_list(list);
    CHECK(n >= 0 && n <= GX_MAX_LIST);
    CHECK(gx_dev_list(NULL) == GX_ERR_ARG);

    CHECK(gx_open(7, "x") == GX_ERR_OPEN);
    CHECK(gx_open(GX_UDP, "127.0.0.1") == GX_ERR_OPEN);
    CHECK(gx_r_param(47, &param) == GX_ERR_CLOSED);
    CHECK(gx_r_info(47, &info) == GX_ERR_KIND);
    CHECK(gx_w_param(47, &param) == GX_ERR_CLOSED);
    CHECK(gx_relay(47, &relay) == GX_ERR_RELAY_OP);
    relay.op = GX_RELAY_READ;
    /* The names the header first shipped still mean the same operations. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    CHECK((int)RELAY_READ == (int)GX_RELAY_READ && (int)RELAY_WRITE == (int)GX_RELAY_WRITE &&
          (int)RELAY_DELAY == (int)GX_RELAY_DELAY && (int)RELAY_MOMENTARY == (int)GX_RELAY_MOMENTARY);
#pragma GCC diagnostic pop
    CHECK(gx_relay(47, &relay) == GX_ERR_CLOSED);
    CHECK(gx_relay(48, &relay) == GX_ERR_ARG);
    CHECK(gx_close(47) == GX_OK);
    CHECK(gx_close(-1) == GX_ERR_ARG);

    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in dev;
    memset(&dev, 0, sizeof dev);
    dev.sin_family = AF_INET;
    dev.sin_port = htons(60000);
    dev.sin_addr.s_addr = htonl(0x7F000002);
    if (sock < 0 || bind(sock, (struct sockaddr *)&dev, sizeof dev) != 0) {
        fprintf(stderr, "cannot play a device on 127.0.0.2:60000\n");
        return 1;
    }
    pid_t child = fork();
    if (child == 0)
        play_device(sock);
    close(sock);

    int h = gx_open(GX_UDP, "127.0.0.1:127.0.0.2:255.0.0.0");
    CHECK(h >= 0);
    CHECK(gx_r_param(h, &param) == GX_OK);
    CHECK(param.sn == 0x03020100u);
    CHECK(param.dns == 0x1F1E1D1Cu);
    CHECK(gx_close(h) == GX_OK);
    int status = -1;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    gx_deinit();
    CHECK(gx_dev_list(list) == 0);
    if (failures)
        return 1;
    puts("gx_c_client: all checks passed");
    return 0;
}
