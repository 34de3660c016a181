/*
 * Describes the program and hands it, with its window type, to run_window_program.
 */
#include "widget.h"
#include "windowprogram.h"

int main(int argc, char *argv[])
{
    const WindowProgram program{"nodeprobe", MIRELO_VERSION, MIRELO_APP_ID, {"on_language_change(int)"}};
    return run_window_program<Widget>(argc, argv, program);
}
