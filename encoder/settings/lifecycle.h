// Life cycle of the settings object and its internal state.
#ifndef MUPA_LIFECYCLE_H
#define MUPA_LIFECYCLE_H

#include "encoder_state.h"

// Frees everything the internal state owns (side records and every buffer a
// stage keeps in it), then the state itself. Null is ignored.
void freegfc(encoder_state* state);

#endif
