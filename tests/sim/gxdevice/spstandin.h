// Stand-in for the libserialport calls of the device access library. Debian's
// libserialport refuses pseudo-terminals (its lookup reads /sys/class/tty, its open and
// configure call TIOCMGET), so serial tests link this instead: ports are real device
// files (a PtyGxDevice's slave), opened, configured with termios, flushed, written, waited
// on and read for real, so bytes and timing are those of a serial line. Opening and
// closing answer as Debian's library does (tests/gxlib/serialanswers.h, checked against
// the real one by tst_gxreal): a port is not exclusive, a second open succeeds.
#pragma once

#include <string>
#include <vector>

namespace gxsim {

// What sp_list_ports reports, in order. Listing fails when `fail` is set.
void spSetPortList(const std::vector<std::string> &names, bool fail = false);
// sp_set_config refuses every configuration while set.
void spRefuseConfig(bool refuse);

struct SpStats {
    int openPorts = 0; // descriptors sp_open made and sp_close has not closed
    int opens = 0;     // successful sp_open calls
    int closes = 0;
    int flushes = 0;
    int baudrate = -1, bits = -1, stopbits = -1, parity = -1, flowcontrol = -1; // last applied
    unsigned lastWriteTimeout = 0, lastWaitTimeout = 0, lastReadTimeout = 0;
};
SpStats spStats();
void spReset(); // statistics and knobs back to defaults (no ports listed)

} // namespace gxsim
