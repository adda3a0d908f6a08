// shutter_status: ShutterStatus from the service's state and the command in progress.
#include "alpaca/shutter_status.h"

alpaca_shutter shutter_status_of(const shutter_facts &f) {
    if (!f.answering) return shutter_error;
    if (f.asked != state_unknown) {
        if (f.late) return shutter_error;
        return f.asked == state_opened ? shutter_opening : shutter_closing;
    }
    if (f.seen == state_opened) return shutter_open;
    if (f.seen == state_closed) return shutter_closed;
    return f.last_end == state_opened ? shutter_closing : shutter_opening;
}
