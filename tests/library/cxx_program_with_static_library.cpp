// A C++ program of its own that uses the std templates the library also instantiates
// (vectors of bytes and floats, exceptions) and encodes a short tone through libmupa.a.
// Linking it shows that the library's internal copies do not clash with the program's.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "mupa.h"

int main() {
    std::vector<unsigned char> bytes;
    bytes.reserve(16);
    bytes.push_back(1);
    std::vector<float> gains(3);
    gains.assign(5, 1.0f);
    try {
        throw std::runtime_error("the program's own exception");
    } catch (const std::exception&) {
    }

    mupa_settings* settings = mupa_init();
    if (settings == nullptr) return 1;
    mupa_set_num_channels(settings, 1);
    mupa_set_in_samplerate(settings, 44100);
    mupa_set_bWriteVbrTag(settings, 0);  // no file to rewrite the tag frame in
    if (mupa_init_params(settings) != 0) return 1;
    std::vector<short> tone(4410);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<short>(8000 * std::sin(0.0627 * static_cast<double>(i)));
    std::vector<unsigned char> mp3(static_cast<size_t>(
        mupa_max_encode_bytes(settings, static_cast<int>(tone.size())) +
        mupa_max_flush_bytes(settings)));
    int used = mupa_encode_buffer(settings, tone.data(), tone.data(), static_cast<int>(tone.size()),
                                  mp3.data(), static_cast<int>(mp3.size()));
    if (used < 0) return 1;
    const int flushed = mupa_encode_flush(settings, mp3.data() + used,
                                          static_cast<int>(mp3.size()) - used);
    mupa_close(settings);
    if (flushed < 0) return 1;
    used += flushed;
    // At least the frames of 0.1 s, the first one starting with a frame sync.
    if (used < 400 || mp3[0] != 0xFF || (mp3[1] & 0xE0) != 0xE0) {
        std::printf("%d bytes, not the frames of the tone\n", used);
        return 1;
    }
    std::printf("%d bytes encoded through the static library\n", used);
    return 0;
}
