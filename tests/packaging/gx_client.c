/* A program built against the installed libgx-dev and run against the installed libgx1:
   the header compiles as strict C, the link finds the library, and the calls answer as
   gx.h says they do on a machine with no device. */
#include <gx.h>

#include <stdio.h>

int main(void)
{
    gx_dev list[GX_MAX_LIST];
    gx_param param;
    int serial_ports = gx_init();
    int listed = gx_dev_list(list);
    int no_list = gx_dev_list(NULL);
    int not_open = gx_r_param(5, &param);
    int outside = gx_close(GX_MAX_DEVICES);
    gx_deinit();

    printf("serial ports %d, listed %d, no list %d, not open %d, outside %d\n", serial_ports, listed, no_list,
           not_open, outside);
    return serial_ports < 0 || listed < 0 || listed > GX_MAX_LIST || no_list != GX_ERR_ARG ||
           not_open != GX_ERR_CLOSED || outside != GX_ERR_ARG;
}
