// Private networks for multicast tests: a host namespace for the code under test and one
// device namespace per network, each joined to the host namespace by a veth pair. Nothing
// touches the machine's own interfaces; the namespaces carry this process's ID in their
// names and are removed by the destructor (and die with the process in any case).
//
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2's `ip`.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mcsim {

class NetLab
{
public:
    // Why no lab can be made here (not root, no `ip`), or empty when one can.
    static std::string unavailable_reason();

    // Creates the host namespace (loop-back up). `tag` keeps the labs of one process apart.
    explicit NetLab(const std::string &tag = "lab");
    ~NetLab();
    NetLab(const NetLab &) = delete;
    NetLab &operator=(const NetLab &) = delete;

    bool ok() const { return m_error.empty(); }
    const std::string &error() const { return m_error; }
    const std::string &host_namespace() const { return m_host; }

    // A network behind a veth pair: `host_if` (at most 15 characters) in the host namespace
    // with `host_cidrs` (e.g. "10.61.0.1/16"), and "veth0" in a new device namespace with
    // `device_cidrs`. The device namespace knows the host addresses' link-layer address, so
    // a burst of answers does not wait in an address resolution queue. Returns the
    // network's number, or -1 (see error()).
    int add_network(const std::string &host_if, const std::vector<std::string> &host_cidrs,
                    const std::vector<std::string> &device_cidrs);
    // Adds addresses to a network's host end later (a second address of one adapter).
    bool add_host_addresses(const std::string &host_if, const std::vector<std::string> &cidrs);
    const std::string &device_namespace(int network) const { return m_devices.at(size_t(network)); }

    // Moves the calling thread into the host namespace for good (until leave()). Sockets
    // and interface lists it makes from then on belong to the lab.
    bool enter_host();
    // Moves the calling thread back to where it was before enter_host().
    void leave();

    // Runs `fn` with the calling thread inside a device (or the host) namespace, then
    // returns it to the namespace it was in. Sockets made by `fn` stay in that namespace.
    bool in_network(int network, const std::function<void()> &fn);
    bool in_host(const std::function<void()> &fn);

    // Runs `ip <args>` (with -batch when `batch` is not empty, fed on standard input).
    bool ip(const std::vector<std::string> &args, const std::string &batch = std::string());

private:
    bool in_namespace(const std::string &name, const std::function<void()> &fn);
    std::string m_error;
    std::string m_prefix;
    std::string m_host;
    std::vector<std::string> m_devices;
    int m_original = -1; // the entering thread's namespace before enter_host()
};

// "a.b.c.d" <-> host-order number.
uint32_t ipv4(const std::string &dotted);
std::string dotted(uint32_t address);

} // namespace mcsim
