// What `search` and `set-ip` share: the adapter options (--iface NAME or --addr IPV4),
// --wait, and the discovery engine opened and joined on that adapter.
#pragma once

#include "discovery.h"

#include <optional>
#include <string>

class CommandLine;

constexpr int kDefaultWaitMs = 1500;
constexpr int kMaxWaitMs = 600000;

struct network_options {
    NetIface adapter;
    int wait_ms = kDefaultWaitMs;
};

void declare_network_options(CommandLine &cl);

// Reads --iface/--addr and --wait and finds the adapter, then binds the engine's port and
// joins the group there, telling the engine which addresses are this host's own. A missing
// or doubled adapter option or a bad number is a usage error; an adapter this host does
// not have, or a port or group that cannot be used, is a failure with the reason said.
// Returns that status, or nothing when the engine is ready.
std::optional<int> start_discovery(const CommandLine &cl, network_options *options, Discovery &engine);

// --wait alone (for a command that finds its adapters itself); the usage error's status
// when it is wrong.
std::optional<int> read_wait_option(const CommandLine &cl, int *wait_ms);
// Every IPv4 address of this host: datagrams from them are its own requests heard back.
QList<quint32> own_host_addresses();
// One trace line per datagram is for the window's developers, not for a shell.
void quiet_discovery_traces();

class QEventLoop;
// Runs `loop` until it is quit or `ms` pass. The command's own loop is not running around
// the call, so no loop runs inside another.
void run_for(QEventLoop &loop, int ms);

// The help text's lines on the adapter options and --wait, and its paragraph on firewalls
// and the receive buffer.
extern const char kNetworkOptionsHelp[];
extern const char kNetworkNotesHelp[];
