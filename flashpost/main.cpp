/*
 * Sets up the console, then hands the window class and its program details to run_window_program,
 * whose result becomes the exit code.
 */
#include "console.h"
#include "firmware.h"
#include "widget.h"
#include "windowprogram.h"

int main(int argc, char *argv[])
{
    console_enable_vt();
    firmware_set_console(console_loader_line);
    // The signatures are plain text, so the compiler cannot notice when one stops matching its
    // declaration.
    const WindowProgram program{
        "flashpost",
        MIRELO_VERSION,
        MIRELO_APP_ID,
        {"on_language_change(int)", "on_serial_opened(int)", "on_serial_step(SerialUpgrade::Step)",
         "on_serial_closed(bool)", "on_iap_blk_cnt_ack(int)", "on_iap_unknown_msg(QByteArray)",
         "on_erase_procent_timeout()", "on_gxf_path(QString)", "on_ota_gxf_path(QString)",
         "on_ota_message(QString)", "on_ota_session_started(sock_t,int)", "on_ota_procent(sock_t,int)",
         "on_ota_sessions_changed(int)"}};
    return run_window_program<Widget>(argc, argv, program);
}
