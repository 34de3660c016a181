// Whether this user may open a serial port, from the device node's permissions: POSIX
// systems, where access to ports is given by group (on Debian `dialout`).
#include "serial_ports.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

// Whether the account database puts this process's user in `gid`. That is what the next
// login gets; a running login keeps the groups it started with.
bool account_has_group(gid_t gid)
{
    const passwd *pw = getpwuid(geteuid());
    if (!pw)
        return false;
    const std::string user = pw->pw_name; // the next lookup may reuse *pw
    const gid_t primary = pw->pw_gid;     // getgrouplist counts it in
    std::vector<gid_t> groups(32);
    int count = int(groups.size());
    // On a short buffer glibc says how many groups there are in `count`.
    while (getgrouplist(user.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(std::max(size_t(count), groups.size() * 2));
        count = int(groups.size());
    }
    return std::find(groups.begin(), groups.begin() + count, gid) != groups.begin() + count;
}

} // namespace

port_access check_port_access(const std::string &location)
{
    port_access result;
    // Effective ids, as open() uses them. A node that has gone (the adapter was unplugged)
    // is not a permission problem.
    if (faccessat(AT_FDCWD, location.c_str(), R_OK | W_OK, AT_EACCESS) == 0 ||
        (errno != EACCES && errno != EPERM))
        return result;
    result.denied = true;

    struct stat st {};
    const mode_t group_rw = S_IRGRP | S_IWGRP;
    // Root's group is never worth joining for a port.
    if (stat(location.c_str(), &st) != 0 || st.st_gid == 0 || (st.st_mode & group_rw) != group_rw)
        return result;
    if (const group *g = getgrgid(st.st_gid)) {
        result.group = g->gr_name;
        result.group_pending = account_has_group(st.st_gid);
    }
    return result;
}
