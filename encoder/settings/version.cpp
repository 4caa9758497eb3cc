// Version texts and numbers of the library.
#include "mupa.h"

// Returns the library's version as constant texts and as separate numbers; the same version is
// written out in several places, so a new one has to be entered in each.
const char* get_mupa_version(void) { return "3.93 "; }

const char* get_mupa_short_version(void) { return "3.93"; }

const char* get_mupa_very_short_version(void) { return "MUPA3.93 "; }

const char* get_psy_version(void) { return "0.89"; }

const char* get_mupa_url(void) { return "http://mupa.invalid/"; }

void get_mupa_version_numerical(mupa_version_record* record) {
    // Static, because the record keeps a pointer to it after the call returns.
    static const char features[] = "";
    if (record == nullptr) return;
    record->major = 3;
    record->minor = 93;
    record->alpha = 0;
    record->beta = 0;
    record->psy_major = 0;
    record->psy_minor = 89;
    record->psy_alpha = 0;
    record->psy_beta = 0;
    record->features = features;
}
