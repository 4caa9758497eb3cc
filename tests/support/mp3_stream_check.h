// Test helpers for encoded streams: a small frame walker (headers only) and a
// runner of the shared stream checker (tools/mp3check.py under MUPA_SHARED_DIR).
#ifndef MUPA_TEST_MP3_STREAM_CHECK_H
#define MUPA_TEST_MP3_STREAM_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

namespace streamcheck {

// One frame header of a Layer III stream.
struct frame_info {
    size_t offset;     // byte offset in the stream
    int length;        // bytes, padding included (free format: up to the next header)
    int version_bits;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int bitrate_index;
    int samplerate;    // Hz
    int padding;
    int crc;           // 1 when a CRC follows the header
    int mode;          // 0 stereo, 1 joint, 2 dual, 3 mono
    int mode_ext;
};

// The frames of a stream: an ID3v2 tag at the start and an ID3v1 tag at the end
// are stepped over. *ok (may be null) is false when the walk stopped before
// the end (bytes that are no frame, a frame cut short).
std::vector<frame_info> walk_frames(const std::vector<uint8_t>& bytes, bool* ok = nullptr);

// Bytes of an ID3v2 tag at the start (0 when none).
size_t id3v2_length(const std::vector<uint8_t>& bytes);

// Writes bytes to MUPA_TEST_TMPDIR/name; returns the path ("" on failure).
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes);

// True when python3 and the shared checker are there.
bool mp3check_available();

struct check_result {
    int exit_code = -1;    // 0: the checker found no error
    std::string output;    // its JSON report
};

// Runs the checker on a file with --json.
check_result run_mp3check(const std::string& path);

// Integer value of "key" in the checker's JSON report (fallback when absent).
long json_int(const std::string& json, const std::string& key, long fallback = -1);

}  // namespace streamcheck

#endif
