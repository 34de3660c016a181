// The windows connect their worker, session and language slots by hand, yet those slots
// carry on_ names; Qt's connect-by-name then warns once per slot at every start. The
// programs drop exactly those warnings, for the slots they name (the form tests still see
// every warning, and fail on a form slot that does not bind).
#pragma once

#include <QStringList>

// `slots` as Qt writes them in the warning, e.g. "on_language_change(int)".
void quiet_slot_name_warnings(const QStringList &slots);
