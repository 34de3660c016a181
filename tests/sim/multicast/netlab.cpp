/*
 * Builds small virtual networks from Linux network namespaces by running the ip command. The
 * constructor makes a host namespace. For each network, add_network makes another one, joins it to
 * the host by a veth pair, sets the addresses, waits until both ends run and gives the device side
 * fixed neighbour entries for the host. Code runs inside a namespace for the length of one call,
 * through in_host and in_network, or from enter_host() until leave(). Either way only the calling
 * thread is switched.
 */
#include "netlab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

extern char **environ;

namespace mcsim {

namespace {

// Together with the process id this keeps namespace names apart, both between labs of one program
// and between programs running at once.
std::atomic<int> lab_counter{0};

std::string ip_path()
{
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0)
            return path;
    return std::string();
}

std::string mac_text(const unsigned char *mac)
{
    // Twelve digits, five colons and the closing zero make 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return buf;
}

std::string strip_prefix(const std::string &cidr) { return cidr.substr(0, cidr.find('/')); }

} // namespace

uint32_t ipv4(const std::string &text)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

std::string dotted(uint32_t address)
{
    in_addr a{};
    a.s_addr = htonl(address);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string NetLab::unavailable_reason()
{
    if (geteuid() != 0)
        return "creating network namespaces needs root";
    if (ip_path().empty())
        return "iproute2's ip command is not installed (scripts/deps installs it)";
    return std::string();
}

NetLab::NetLab(const std::string &tag)
{
    m_error = unavailable_reason();
    if (!m_error.empty())
        return;
    m_prefix = "np" + tag + std::to_string(getpid()) + "-" + std::to_string(lab_counter++);
    m_host = m_prefix + "-host";
    if (!ip({"netns", "add", m_host}))
        return;
    ip({"-n", m_host, "link", "set", "lo", "up"});
}

NetLab::~NetLab()
{
    // A thread still inside the host namespace would keep it alive after its name is deleted.
    leave();
    // Deleting the names lets each namespace go once nothing uses it; their veth pairs
    // go with them.
    for (const std::string &name : m_devices)
        ip({"netns", "del", name});
    if (!m_host.empty())
        ip({"netns", "del", m_host});
}

// Waits for the command to end and returns true only for exit status 0. A batch is fed to its
// standard input, one command per line, so many addresses cost one process.
bool NetLab::ip(const std::vector<std::string> &args, const std::string &batch)
{
    std::vector<std::string> all{"ip"};
    if (!batch.empty())
        all.insert(all.end(), {"-batch", "-"});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers lead into the strings of `all`, which must not change from here until the
    // command line has last been used.
    for (std::string &a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int in[2] = {-1, -1};
    // Close-on-exec leaves the child only the copy that dup2 puts on its standard input. If it
    // inherited the write end, it would never see its input end.
    if (pipe2(in, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, ip_path().c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (rc == 0 && !batch.empty()) {
        size_t done = 0;
        while (done < batch.size()) {
            const ssize_t n = write(in[1], batch.data() + done, batch.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }
    // This is the end of input that a batch run waits for, so it must come before waitpid.
    close(in[1]);
    if (rc != 0) {
        // posix_spawn returns the error number instead of setting errno.
        m_error = "cannot run ip: " + std::string(strerror(rc));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd;
        for (size_t i = 0; i + 1 < argv.size(); ++i)
            cmd += std::string(i ? " " : "") + argv[i];
        m_error = "failed: " + cmd;
        return false;
    }
    return true;
}

int NetLab::add_network(const std::string &host_if, const std::vector<std::string> &host_cidrs,
                        const std::vector<std::string> &device_cidrs)
{
    if (!ok())
        return -1;
    const std::string dev = m_prefix + "-net" + std::to_string(m_devices.size());
    if (!ip({"netns", "add", dev}))
        return -1;
    // Listed as soon as the namespace exists, so the destructor deletes it even when a later step
    // fails.
    m_devices.push_back(dev);
    // The peer is created straight in the device namespace, so each network can call its end veth0
    // without a clash.
    if (!ip({"-n", m_host, "link", "add", host_if, "type", "veth", "peer", "name", "veth0", "netns", dev}))
        return -1;
    std::string batch;
    for (const std::string &c : device_cidrs)
        batch += "address add " + c + " dev veth0\n";
    if (!batch.empty() && !ip({"-n", dev}, batch))
        return -1;
    if (!add_host_addresses(host_if, host_cidrs))
        return -1;
    if (!ip({"-n", dev, "link", "set", "lo", "up"}) || !ip({"-n", dev, "link", "set", "veth0", "up"}) ||
        !ip({"-n", m_host, "link", "set", host_if, "up"}))
        return -1;

    // Both ends must be running before anyone lists interfaces: carrier comes a moment
    // after the links are set up.
    const auto running = [](const std::string &name) {
        // A socket belongs to the namespace its thread was in when it was made, so each look needs
        // a new one.
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq req{};
        std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
        const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING);
        if (s >= 0)
            close(s);
        return up;
    };
    bool both = false;
    // At most 500 looks with 10 ms between them, about five seconds. Both ends must be seen
    // running in the same round.
    for (int i = 0; i < 500 && !both; ++i) {
        bool host_up = false, device_up = false;
        in_host([&] { host_up = running(host_if); });
        in_namespace(dev, [&] { device_up = running("veth0"); });
        both = host_up && device_up;
        if (!both)
            usleep(10000);
    }
    if (!both) {
        m_error = host_if + " did not come up";
        return -1;
    }

    // The host end's link-layer address, read inside the host namespace.
    unsigned char mac[6] = {};
    bool have_mac = false;
    in_host([&] {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq req{};
        std::strncpy(req.ifr_name, host_if.c_str(), IFNAMSIZ - 1);
        have_mac = s >= 0 && ioctl(s, SIOCGIFHWADDR, &req) == 0;
        if (have_mac)
            std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
        if (s >= 0)
            close(s);
    });
    if (!have_mac) {
        m_error = "cannot read the link-layer address of " + host_if;
        return -1;
    }
    batch.clear();
    // Permanent entries let the device side send to these host addresses without asking for the
    // link-layer address by ARP.
    for (const std::string &c : host_cidrs)
        batch +=
            "neigh replace " + strip_prefix(c) + " lladdr " + mac_text(mac) + " dev veth0 nud permanent\n";
    if (!batch.empty() && !ip({"-n", dev}, batch))
        return -1;
    return int(m_devices.size()) - 1;
}

// An empty list runs nothing and counts as success. Addresses added here after add_network get no
// neighbour entry on the device side.
bool NetLab::add_host_addresses(const std::string &host_if, const std::vector<std::string> &cidrs)
{
    std::string batch;
    for (const std::string &c : cidrs)
        batch += "address add " + c + " dev " + host_if + "\n";
    return batch.empty() || ip({"-n", m_host}, batch);
}

bool NetLab::enter_host()
{
    if (!ok())
        return false;
    // Saved on the first entry only, so after a second enter_host leave() still leads back to
    // where the thread began. The path is thread-self because namespaces are held per thread.
    if (m_original < 0)
        m_original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/run/netns/" + m_host).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    if (!entered)
        m_error = "cannot enter " + m_host + ": " + strerror(errno);
    return entered;
}

// Must run on the thread that called enter_host. It does nothing when no namespace was saved, so
// the destructor can call it in any case.
void NetLab::leave()
{
    if (m_original < 0)
        return;
    setns(m_original, CLONE_NEWNET);
    close(m_original);
    m_original = -1;
}

// Sockets that fn opens stay in the namespace after the thread has gone back. fn must return
// normally, since the switch back comes after it.
bool NetLab::in_namespace(const std::string &name, const std::function<void()> &fn)
{
    const int back = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    // The way back must be open before the thread enters; without it fn is not called.
    bool entered = back >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (entered) {
        fn();
        if (setns(back, CLONE_NEWNET) != 0)
            std::abort(); // a thread left in the wrong namespace would corrupt every later test
    } else {
        m_error = "cannot enter " + name + ": " + strerror(errno);
    }
    if (fd >= 0)
        close(fd);
    if (back >= 0)
        close(back);
    return entered;
}

bool NetLab::in_network(int network, const std::function<void()> &fn)
{
    if (network < 0 || size_t(network) >= m_devices.size())
        return false;
    return in_namespace(m_devices[size_t(network)], fn);
}

bool NetLab::in_host(const std::function<void()> &fn) { return in_namespace(m_host, fn); }

} // namespace mcsim
