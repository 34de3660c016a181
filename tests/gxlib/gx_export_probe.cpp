// Built like a program that builds the library in and exports its nine calls: each must
// be found in the running executable by name, as a program loading it would look it up.
#include "gx.h"

#include <dlfcn.h>

#include <cstdio>

int main()
{
    const char *names[] = {"gx_init",   "gx_deinit",  "gx_dev_list", "gx_open", "gx_close",
                           "gx_r_info", "gx_r_param", "gx_w_param",  "gx_relay"};
    void *self = dlopen(nullptr, RTLD_NOW);
    if (!self) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int missing = 0;
    for (const char *name : names)
        if (!dlsym(self, name)) {
            std::fprintf(stderr, "%s is not exported\n", name);
            ++missing;
        }
    // Call through the exported name, not the direct link.
    auto relay = reinterpret_cast<int (*)(int, const gx_relay_req *)>(dlsym(self, "gx_relay"));
    gx_relay_req req{4, 0, 0, 0, 0, 0};
    if (relay && relay(0, &req) != GX_ERR_RELAY_OP) {
        std::fprintf(stderr, "gx_relay through its exported name misbehaves\n");
        ++missing;
    }
    dlclose(self);
    return missing ? 1 : 0;
}
