// The public records have the same layout in C as in C++: the library is built as C++ and
// C programs hand it the same structures (the probe is compiled as C99).
#include <cstddef>
#include <cstdio>

#include "mupa.h"
#include "mupa_decode.h"

extern "C" {
extern const size_t mupa_c_layout[];
extern const char* const mupa_c_layout_names[];
extern const size_t mupa_c_layout_count;
}

int main() {
    const size_t cpp_layout[] = {
        sizeof(mupa_settings),
        offsetof(mupa_settings, mode),
        offsetof(mupa_settings, padding_type),
        offsetof(mupa_settings, VBR),
        offsetof(mupa_settings, ATHlower),
        offsetof(mupa_settings, short_blocks),
        offsetof(mupa_settings, msgf),
        offsetof(mupa_settings, version),
        offsetof(mupa_settings, internal_state),
        offsetof(mupa_settings, exp_ybpsytune2_pointer),
        offsetof(mupa_settings, asm_sse),
        sizeof(mupa_version_record),
        offsetof(mupa_version_record, features),
        sizeof(mp3_stream_info),
        offsetof(mp3_stream_info, frame_num),
        sizeof(channel_mode),
        sizeof(mupa_error_code),
    };
    const size_t count = sizeof cpp_layout / sizeof cpp_layout[0];
    if (count != mupa_c_layout_count) {
        std::printf("the probe lists %zu entries, the C++ side %zu\n", mupa_c_layout_count, count);
        return 1;
    }
    int differ = 0;
    for (size_t i = 0; i < count; ++i) {
        if (cpp_layout[i] != mupa_c_layout[i]) {
            std::printf("%s: %zu in C, %zu in C++\n", mupa_c_layout_names[i], mupa_c_layout[i],
                        cpp_layout[i]);
            differ = 1;
        }
    }
    if (!differ) std::printf("%zu sizes and offsets agree between C and C++\n", count);
    return differ;
}
