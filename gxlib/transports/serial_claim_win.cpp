// A serial port for one program at a time, on Windows: the system gives a COM port to
// one handle only (the next CreateFile fails with ERROR_ACCESS_DENIED), and libserialport
// makes its handle without inheritance, so there is nothing to add.
#include "transport.h"

namespace gx {

bool serial_claim(sp_port *, const char *) { return true; }

void serial_unclaim(sp_port *) {}

} // namespace gx
