/* The sizes and field offsets of the public records as a C compiler lays them out, for
 * layout_matches_cpp.cpp to compare with the C++ layout the library was built with. */
#include <stddef.h>

#include "mupa.h"
#include "mupa_decode.h"

#define PROBE_FIELDS(X)                                   \
    X(sizeof(mupa_settings))                              \
    X(offsetof(mupa_settings, mode))                      \
    X(offsetof(mupa_settings, padding_type))              \
    X(offsetof(mupa_settings, VBR))                       \
    X(offsetof(mupa_settings, ATHlower))                  \
    X(offsetof(mupa_settings, short_blocks))              \
    X(offsetof(mupa_settings, msgf))                      \
    X(offsetof(mupa_settings, version))                   \
    X(offsetof(mupa_settings, internal_state))            \
    X(offsetof(mupa_settings, exp_ybpsytune2_pointer))    \
    X(offsetof(mupa_settings, asm_sse))                   \
    X(sizeof(mupa_version_record))                        \
    X(offsetof(mupa_version_record, features))            \
    X(sizeof(mp3_stream_info))                            \
    X(offsetof(mp3_stream_info, frame_num))               \
    X(sizeof(channel_mode))                               \
    X(sizeof(mupa_error_code))

#define AS_ENTRY(e) e,
const size_t mupa_c_layout[] = {PROBE_FIELDS(AS_ENTRY)};
#define AS_NAME(e) #e,
const char* const mupa_c_layout_names[] = {PROBE_FIELDS(AS_NAME)};
const size_t mupa_c_layout_count = sizeof mupa_c_layout / sizeof mupa_c_layout[0];
