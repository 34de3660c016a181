// The windows connect their worker, session and language slots by hand, yet those slots
// carry on_ names; Qt's connect-by-name then warns once per slot at every start. The
// programs drop exactly that warning (the form tests still see it and fail on a form slot
// that does not bind).
#pragma once

void quiet_slot_name_warnings();
