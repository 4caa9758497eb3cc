// A strict walk over a Layer III stream as our encoder writes it, for the fuzz targets:
// every byte belongs to a frame, each header agrees with the settings and with its
// neighbours, lengths follow from the headers, a CRC matches its frame, and the side
// information keeps every granule's bits inside the bytes the bit reservoir can reach.
#ifndef MUPA_FUZZ_STREAM_WALK_H
#define MUPA_FUZZ_STREAM_WALK_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace stream_walk {

// What the settings promise about every audio frame.
struct expectation {
    int sample_rate;        // Hz of the output
    bool mono;              // single-channel frames
    bool crc;               // each frame carries a CRC
    bool free_format;       // bitrate index 0 in every audio frame
    int free_length;        // free format: bytes of a frame without padding; -1 measured
    int constant_index;     // bitrate index of every audio frame, -1 when it may vary
    int emphasis;
    int copyright;
    int original;
};

struct walk_result {
    std::string error;      // empty when the stream is well formed
    int frames = 0;         // audio frames (the VBR/Info tag frame not counted)
    bool tag_frame = false; // the first frame is a VBR/Info tag frame
    int samples_per_frame = 0;
};

walk_result walk(const std::vector<uint8_t>& stream, const expectation& expect);

}  // namespace stream_walk

#endif
