// Life cycle of the settings object and its internal state.
#ifndef MUPA_LIFECYCLE_H
#define MUPA_LIFECYCLE_H

#include "encoder_state.h"

// Frees everything the internal state owns (side records and every buffer a
// stage keeps in it), then the state itself. Null is ignored.
void freegfc(encoder_state* state);

// Frees a settings object that mupa_close refuses because mupa_init_params
// never succeeded on it: its internal state, its tuning file in pointer slot
// 0, and the object itself when library-owned. For tests and callers that
// give up after a failed set-up.
void mupa_discard_settings(mupa_settings* settings);

#endif
