// A seeded sweep of damaged streams through the decoding interface: bit flips, cut bytes,
// inserted bytes and false headers, one damage per stream, in streams of our encoder
// (MPEG-1, -2 and -2.5 Layer III, mono and stereo, CRC, constant and variable bitrate, free
// format, with the bit reservoir) and, when
// ../shared is there, in Layer I and II conformance streams. Each damaged decode is set
// against the undamaged one. A frame is damaged when it holds a damaged byte or its main
// data do; no frame further than two frames from a damaged one may be lost, every output is
// a whole frame (all its granules), and no output
// that differs from the undamaged decode may reach full scale where the undamaged stream
// does not near the damage. One kind of damage is exempt from the second rule only, as no
// decoder can see it (see damage_no_check_covers). The sweep runs four bases of seeds, and
// trials that once went wrong run again on their own (known_trials).
// MUPA_SWEEP_SEED=<seed> reruns one trial with all the decoder said and each output set
// against the frame it matches (MUPA_SWEEP_DUMP=<file> also writes its damaged stream
// there), MUPA_SWEEP_VERBOSE=1 lists the exempt findings, and MUPA_SWEEP_BASE=<n> sweeps
// the trials of that base instead of the test's own bases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "damage_support.h"

namespace {

using namespace damage_support;

uint32_t next_random(uint32_t& x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

enum class damage_kind { bit_flips, cut, insert, false_header };

const char* kind_name(damage_kind k)
{
    switch (k) {
    case damage_kind::bit_flips: return "bit flips";
    case damage_kind::cut: return "cut bytes";
    case damage_kind::insert: return "inserted bytes";
    case damage_kind::false_header: return "false header";
    }
    return "?";
}

// One damaged copy; [*first, *last] receives the byte range of the undamaged stream that
// the damage touches.
bytes damage(const bytes& s, damage_kind kind, uint32_t& seed, size_t* first, size_t* last)
{
    bytes b = s;
    const size_t p = next_random(seed) % (s.size() - 8);
    *first = *last = p;
    switch (kind) {
    case damage_kind::bit_flips: {
        // One to three flips within a few bytes.
        const int flips = 1 + int(next_random(seed) % 3);
        for (int k = 0; k < flips; ++k) {
            const size_t q = std::min(s.size() - 1, p + next_random(seed) % 4);
            b[q] ^= uint8_t(1u << (next_random(seed) % 8));
        }
        // The damage is where bytes changed (two flips of one bit cancel).
        bool changed = false;
        for (size_t q = p; q < std::min(s.size(), p + 4); ++q)
            if (b[q] != s[q]) {
                if (!changed)
                    *first = q;
                *last = q;
                changed = true;
            }
        break;
    }
    case damage_kind::cut: {
        const size_t n = std::min(s.size() - p - 1, size_t(1 + next_random(seed) % 64));
        b.erase(b.begin() + long(p), b.begin() + long(p + n));
        *last = p + n - 1;
        break;
    }
    case damage_kind::insert: {
        bytes junk(1 + next_random(seed) % 200);
        for (auto& c : junk)
            c = uint8_t(next_random(seed));
        b.insert(b.begin() + long(p), junk.begin(), junk.end());
        break;
    }
    case damage_kind::false_header: {
        // A sync word of the stream's own layer and version with random rate and mode bits.
        b[p] = 0xFF;
        b[p + 1] = uint8_t(0xE0 | (s[frame_starts(s).front() + 1] & 0x1F));
        b[p + 2] = uint8_t(next_random(seed));
        b[p + 3] = uint8_t(next_random(seed));
        *last = p + 3;
        break;
    }
    }
    return b;
}

double energy(const std::vector<int16_t>& v)
{
    double e = 0;
    for (int16_t x : v)
        e += double(x) * x;
    return e;
}

// The same frame decoded again: equal within one LSB, as the conformance tests count it.
bool same_frame(const decoded_frame& a, const decoded_frame& b)
{
    if (a.channels != b.channels || a.pcm.size() != b.pcm.size())
        return false;
    for (size_t i = 0; i < a.pcm.size(); ++i)
        if (std::abs(int(a.pcm[i]) - int(b.pcm[i])) > 1)
            return false;
    return true;
}

int peak(const decoded_frame& f)
{
    int m = 0;
    for (int16_t x : f.pcm)
        m = std::max(m, std::abs(int(x)));
    return m;
}

// Set when one trial is rerun: check_one lists each output with the frame it matches.
bool trace_outputs = false;

struct sweep_stream {
    std::string name;
    bytes data;
    int free_bytes = 0;  // free-format frame length without padding; 0 fixed rate
};

// Frame index of the undamaged stream that holds byte p.
size_t frame_of(const std::vector<size_t>& starts, size_t p)
{
    size_t f = 0;
    while (f + 1 < starts.size() && starts[f + 1] <= p)
        ++f;
    return f;
}

// Bits of a byte string from bit `at` on, most significant first.
unsigned int read_bits(const bytes& s, size_t at, int n)
{
    unsigned int v = 0;
    for (int i = 0; i < n; ++i, ++at)
        v = (v << 1) | ((at / 8 < s.size() ? s[at / 8] >> (7 - at % 8) : 0) & 1u);
    return v;
}

// For each frame, the byte range [first, last] of the stream its decoding reads: header
// and side information, and for Layer III the main data wherever the bit reservoir put
// them (in the bodies of earlier frames too).
std::vector<std::pair<size_t, size_t>> frame_reach(const bytes& s, const std::vector<size_t>& starts)
{
    std::vector<std::pair<size_t, size_t>> reach;
    std::vector<size_t> main_data_bytes;  // stream offsets of the main data so far, in order
    for (size_t f = 0; f < starts.size(); ++f) {
        const size_t p = starts[f];
        const size_t end = p + size_t(frame_length(s, p));
        const int layer = 4 - ((s[p + 1] >> 1) & 3);
        if (layer != 3) {
            reach.push_back({p, end - 1});
            continue;
        }
        const bool lsf = ((s[p + 1] >> 3) & 1) == 0;
        const bool crc = (s[p + 1] & 1) == 0;
        const int channels = (s[p + 3] >> 6) == 3 ? 1 : 2;
        const size_t side = size_t(lsf ? (channels == 1 ? 9 : 17) : (channels == 1 ? 17 : 32)) + (crc ? 2 : 0);
        const size_t side_bit = (p + 4 + (crc ? 2 : 0)) * 8;
        const int begin = int(read_bits(s, side_bit, lsf ? 8 : 9));
        size_t first_block = side_bit + (lsf ? 8 + (channels == 1 ? 1 : 2) : 9 + (channels == 1 ? 5 : 3) + 4 * channels);
        long bits = 0;
        for (int k = 0; k < (lsf ? 1 : 2) * channels; ++k)
            bits += read_bits(s, first_block + size_t(k) * (lsf ? 63 : 59), 12);
        const size_t own_start = main_data_bytes.size();
        size_t first = p;
        size_t last = p + 4 + side - 1;
        if (bits > 0 && size_t(begin) <= own_start) {
            const size_t from = own_start - size_t(begin);
            const size_t to = from + size_t((bits + 7) / 8);  // exclusive, in main data
            for (size_t q = p + 4 + side; q < end; ++q)
                main_data_bytes.push_back(q);
            if (from < main_data_bytes.size())
                first = std::min(first, main_data_bytes[from]);
            if (to > 0 && to - 1 < main_data_bytes.size())
                last = std::max(last, main_data_bytes[to - 1]);
            else
                last = end - 1;
        } else {
            for (size_t q = p + 4 + side; q < end; ++q)
                main_data_bytes.push_back(q);
        }
        reach.push_back({first, last});
    }
    return reach;
}

// The frames whose decoding reads a byte of [first, last]: the damaged frames.
std::vector<size_t> frames_touching(const std::vector<std::pair<size_t, size_t>>& reach, size_t first,
                                    size_t last)
{
    std::vector<size_t> hit;
    for (size_t f = 0; f < reach.size(); ++f)
        if (reach[f].first <= last && reach[f].second >= first)
            hit.push_back(f);
    return hit;
}

// Findings of one damaged decode: frames lost further than two frames from a damaged
// frame (*lost), and outputs at full scale that differ from the undamaged decode where the
// undamaged stream is below full scale near the damage (*bursts). Bursts in the outputs of
// the undamaged stream's frames exempt_first to exempt_last (none when first > last) go to
// *exempt instead.
void check_one(const std::vector<decoded_frame>& clean, const std::vector<decoded_frame>& got,
               const std::vector<size_t>& damaged, size_t exempt_first, size_t exempt_last, std::string* lost,
               std::string* bursts, std::string* exempt)
{
    auto near_damage = [&](size_t j) {
        for (size_t d : damaged)
            if (j + 2 >= d && j <= d + 2)
                return true;
        return false;
    };
    bool clean_full_scale_near = false;
    for (size_t j = 0; j < clean.size(); ++j)
        clean_full_scale_near |= near_damage(j) && peak(clean[j]) >= 32767;
    auto burst = [&](size_t x, size_t frame) {
        if (peak(got[x]) >= 32767 && !clean_full_scale_near)
            *(frame >= exempt_first && frame <= exempt_last ? exempt : bursts) +=
                "full scale in output " + std::to_string(x) + "; ";
    };
    // Frames decoded as in the undamaged decode, matched in order. Between two
    // such anchors the undamaged decode has n frames and the damaged one m outputs; when
    // m < n, n - m frames are lost, and they must be frames near a damage (silent or
    // repeated frames cannot be told apart: they may be lost anywhere).
    std::vector<long> match(clean.size(), -1);
    size_t g = 0;
    for (size_t j = 0; j < clean.size(); ++j)
        for (size_t h = g; h < got.size() && h < g + 8; ++h)
            if (same_frame(got[h], clean[j])) {
                match[j] = long(h);
                g = h + 1;
                break;
            }
    long prev_clean = -1;
    long prev_got = -1;
    for (size_t j = 0; j <= clean.size(); ++j) {
        if (j < clean.size() && match[j] < 0)
            continue;
        const long n = long(j) - prev_clean - 1;
        const long m = (j < clean.size() ? match[j] : long(got.size())) - prev_got - 1;
        // The losses a damage explains: the frames of the interval near it (and frames
        // that cannot be told apart).
        long explained = 0;
        for (long f = prev_clean + 1; f < long(j); ++f) {
            bool repeated = energy(clean[size_t(f)].pcm) < 100.0 * double(clean[size_t(f)].pcm.size());
            for (size_t i = 0; i < clean.size() && !repeated; ++i)
                repeated = long(i) != f && clean[i].pcm == clean[size_t(f)].pcm;
            explained += near_damage(size_t(f)) || repeated;
        }
        if (n - m > explained)
            *lost += std::to_string(n - m) + " frames lost between frames " + std::to_string(prev_clean) +
                     " and " + std::to_string(j) + "; ";
        if (j < clean.size()) {
            prev_clean = long(j);
            prev_got = match[j];
        }
    }
    if (trace_outputs) {
        // Each output: the undamaged frame it matches (or the last match before it), its
        // peak, and how far it lies from the undamaged decode's output of the same index.
        std::vector<long> frame(got.size(), -1);
        for (size_t c = 0; c < clean.size(); ++c)
            if (match[c] >= 0)
                frame[size_t(match[c])] = long(c);
        for (size_t x = 0; x < got.size(); ++x) {
            int differs = -1;
            if (x < clean.size() && clean[x].pcm.size() == got[x].pcm.size()) {
                differs = 0;
                for (size_t i = 0; i < got[x].pcm.size(); ++i)
                    differs = std::max(differs, std::abs(int(got[x].pcm[i]) - int(clean[x].pcm[i])));
            }
            std::printf("output %zu: %s %ld, peak %d (output %zu of the undamaged decode: peak %d, differs by %d)\n",
                        x, frame[x] >= 0 ? "frame" : "other, after frame",
                        frame[x] >= 0 ? frame[x] : (x > 0 ? frame[x - 1] : -1), peak(got[x]), x,
                        x < clean.size() ? peak(clean[x]) : -1, differs);
        }
    }
    // Every output that is not the undamaged decode's frame.
    std::vector<bool> exact(got.size(), false);
    for (size_t j = 0; j < clean.size(); ++j)
        if (match[j] >= 0)
            exact[size_t(match[j])] = true;
    // The undamaged stream's frame of each other output: counted on from the last exact one.
    size_t anchor_clean = 0, anchor_got = 0;
    bool anchored = false;
    size_t j = 0;
    for (size_t x = 0; x < got.size(); ++x) {
        while (j < clean.size() && (match[j] < 0 || size_t(match[j]) < x)) {
            if (match[j] >= 0) {
                anchor_clean = j;
                anchor_got = size_t(match[j]);
                anchored = true;
            }
            ++j;
        }
        if (!exact[x])
            burst(x, anchored ? anchor_clean + (x - anchor_got) : x);
    }
}

// Bytes of header, check word and side information of the Layer III frame at p; 0 for
// other layers.
size_t layer3_head_bytes(const bytes& s, size_t p)
{
    if (4 - ((s[p + 1] >> 1) & 3) != 3)
        return 0;
    const bool lsf = ((s[p + 1] >> 3) & 1) == 0;
    const bool crc = (s[p + 1] & 1) == 0;
    const bool mono = (s[p + 3] >> 6) == 3;
    return 4 + (crc ? 2 : 0) + size_t(lsf ? (mono ? 9 : 17) : (mono ? 17 : 32));
}

// Bytes at the start of a frame that a check word covers, when the frame has one: header,
// check word and for Layer III the side information, for Layer I the allocation, for
// Layer II the allocation and scale-factor selections (at most 40 bytes with any table).
// Without a check word, the header alone.
size_t covered_bytes(const bytes& s, size_t p)
{
    const int layer = 4 - ((s[p + 1] >> 1) & 3);
    const bool crc = (s[p + 1] & 1) == 0;
    if (!crc)
        return 4;
    if (layer == 3)
        return layer3_head_bytes(s, p);
    if (layer == 2)
        return 6 + 40;
    const int mode = s[p + 3] >> 6;
    const int bound = mode == 1 ? 4 * (((s[p + 3] >> 4) & 3) + 1) : 32;
    const int allocation_bits = mode == 3 ? 4 * 32 : 4 * (2 * bound + (32 - bound));
    return 6 + size_t((allocation_bits + 7) / 8);
}

// Damage that no decoder can see: past what a check word covers in a frame (audio data
// and scale factors of any layer; the side information of a Layer III frame without check
// word: gains, big_values, scale-factor sizes), either overwritten within the frame (bit
// flips, a false header's four bytes) or, in a Layer I/II frame, a cut that takes the next
// frame's header with it (the frame is then read on into the next frame's body; with no
// header inside it nor at its end, nothing tells it from a whole frame followed by junk,
// which decodes). When every field still reads as one an encoder writes (else the decoder
// drops the frame, once the stream has shown valid codes) but with another value, the
// frame's bits are valid but wrong, and it may well be loud. Bursts in that frame and the
// two after it (the synthesis and overlap history) are exempt; lost frames never are.
bool damage_no_check_covers(const bytes& s, const std::vector<size_t>& starts, damage_kind kind, size_t first,
                            size_t last)
{
    const size_t frame = frame_of(starts, first);
    const size_t p = starts[frame];
    const int layer = 4 - ((s[p + 1] >> 1) & 3);
    const size_t end = p + size_t(frame_length(s, p));
    if (first < p + covered_bytes(s, p))
        return false;
    switch (kind) {
    case damage_kind::bit_flips:
    case damage_kind::false_header:
        return last < end;
    case damage_kind::cut:
        return layer != 3 && frame + 1 < starts.size() && last >= starts[frame + 1];
    case damage_kind::insert:
        return false;
    }
    return false;
}

std::vector<sweep_stream> sweep_streams()
{
    std::vector<sweep_stream> streams;
    streams.push_back({"mpeg1_joint_stereo_128", encode({44100, 2, mode_joint_stereo, 128, 30, true, false})});
    streams.push_back({"mpeg1_mono_64_crc", encode({48000, 1, mode_mono, 64, 30, true, true})});
    streams.push_back({"mpeg1_stereo_96", encode({32000, 2, mode_stereo, 96, 30, true, false})});
    streams.push_back({"mpeg2_joint_stereo_64", encode({22050, 2, mode_joint_stereo, 64, 50, true, false})});
    streams.push_back({"mpeg25_mono_16", encode({11025, 1, mode_mono, 16, 50, true, false})});
    streams.push_back({"mpeg1_stereo_vbr", encode({44100, 2, mode_stereo, 256, 30, true, false, vbr_kvzq})});
    streams.push_back({"mpeg1_joint_vbr_crc", encode({48000, 2, mode_joint_stereo, 320, 30, true, true, vbr_zq})});
    streams.push_back({"mpeg2_joint_stereo_96_crc", encode({24000, 2, mode_joint_stereo, 96, 50, true, true})});
    streams.push_back({"mpeg2_mono_vbr", encode({16000, 1, mode_mono, 64, 50, true, false, vbr_kvzq})});
    streams.push_back({"mpeg1_free_200", encode({44100, 2, mode_joint_stereo, 200, 30, true, false, vbr_off, true}),
                       144000 * 200 / 44100});
    streams.push_back({"mpeg1_free_400_crc", encode({32000, 2, mode_stereo, 400, 30, true, true, vbr_off, true}),
                       144000 * 400 / 32000});
    streams.push_back({"mpeg2_free_100_mono", encode({22050, 1, mode_mono, 100, 50, true, false, vbr_off, true}),
                       72000 * 100 / 22050});
    const std::string dir = std::string(MUPA_SHARED_DIR) + "/conformance/";
    for (const char* name : {"l1-fl5", "l2-fl10", "l2-test32"}) {
        bytes s = read_file(dir + name + ".bit");
        // The first 40 frames.
        const std::vector<size_t> starts = frame_starts(s);
        if (starts.size() > 41)
            s.resize(starts[40]);
        if (!s.empty())
            streams.push_back({name, s});
    }
    return streams;
}


// The undamaged decode and layout of one sweep stream.
struct prepared_stream {
    const sweep_stream* stream;
    std::vector<size_t> starts;
    std::vector<decoded_frame> clean;
    std::vector<std::pair<size_t, size_t>> reach;
};

prepared_stream prepare(const sweep_stream& st)
{
    free_format_bytes = st.free_bytes;
    prepared_stream p{&st, frame_starts(st.data), decode_frames(st.data, 700), {}};
    p.reach = frame_reach(st.data, p.starts);
    return p;
}

// One trial: the damage the seed draws, decoded in pieces of the size it draws next; every
// finding fails but bursts from damage no check covers, which go to *exempt_found. The
// seed moves on to the next trial's. With trace the trial is the one rerun alone: all the
// decoder said is shown, and MUPA_SWEEP_DUMP=<file> writes the damaged stream.
void run_trial(const prepared_stream& ps, damage_kind kind, uint32_t& seed, bool trace, bool* exempt_found)
{
    const sweep_stream& st = *ps.stream;
    free_format_bytes = st.free_bytes;
    const std::vector<size_t>& starts = ps.starts;
    size_t first = 0, last = 0;
    const uint32_t trial_seed = seed;
    const bytes d = damage(st.data, kind, seed, &first, &last);
    const size_t piece = 1 + next_random(seed) % 1500;
    trace_outputs = trace;
    if (trace) {
        if (std::getenv("MUPA_SWEEP_DUMP")) {
            std::ofstream dump(std::getenv("MUPA_SWEEP_DUMP"), std::ios::binary | std::ios::trunc);
            dump.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
        }
        std::printf("%s: %s at bytes %zu-%zu, damaged stream %zu bytes (undamaged %zu), pieces of %zu bytes; "
                    "frames start at",
                    st.name.c_str(), kind_name(kind), first, last, d.size(), st.data.size(), piece);
        for (size_t f = 0; f < starts.size(); ++f)
            std::printf(" %zu:%zu", f, starts[f]);
        std::printf("\n");
    }
    std::string said;
    const std::vector<decoded_frame> got = decode_frames(d, piece, &said);
    // Damaged: the frames that hold the damaged bytes and those whose main data do.
    std::vector<size_t> damaged = frames_touching(ps.reach, first, last);
    for (size_t f = frame_of(starts, first); f <= frame_of(starts, last); ++f)
        damaged.push_back(f);
    std::sort(damaged.begin(), damaged.end());
    const bool unseen = damage_no_check_covers(st.data, starts, kind, first, last);
    std::string lost, bursts, exempt;
    check_one(ps.clean, got, damaged, unseen ? damaged.front() : 1, unseen ? damaged.back() + 2 : 0, &lost, &bursts,
              &exempt);
    trace_outputs = false;
    // A frame gives all its granules or none: a part of a frame would shift all later
    // output. Counted per channel: a damaged channel mode gives a whole frame of the
    // header's channel count, as long as the others.
    const size_t frame_samples = ps.clean.front().pcm.size() / size_t(ps.clean.front().channels);
    for (size_t x = 0; x < got.size(); ++x)
        if (got[x].channels < 1 || got[x].pcm.size() / size_t(got[x].channels) != frame_samples)
            lost += "output " + std::to_string(x) + " holds " + std::to_string(got[x].pcm.size()) + " samples of " +
                    std::to_string(got[x].channels) + " channels, not a frame's " + std::to_string(frame_samples) +
                    " per channel; ";
    const std::string where = st.name + ", " + kind_name(kind) + " at byte " + std::to_string(first) +
                              " (damaged frames " + std::to_string(damaged.front()) + "-" +
                              std::to_string(damaged.back()) + "), seed " + std::to_string(trial_seed) + ": ";
    EXPECT_TRUE(lost.empty()) << where << lost << " decoder said: " << said.substr(0, trace ? 40000 : 400);
    EXPECT_TRUE(bursts.empty()) << where << bursts << " decoder said: " << said.substr(0, trace ? 40000 : 400);
    *exempt_found = !exempt.empty();
    if (!exempt.empty() && std::getenv("MUPA_SWEEP_VERBOSE"))
        std::printf("exempt: %s%s\n", where.c_str(), exempt.c_str());
}

// The sweep's bases: the test's own and three more (trials of each base seed on from it).
// MUPA_SWEEP_BASE=<n> sweeps that base alone.
std::vector<uint32_t> sweep_bases()
{
    if (std::getenv("MUPA_SWEEP_BASE"))
        return {uint32_t(std::atoi(std::getenv("MUPA_SWEEP_BASE")))};
    return {0x27b5eedu, 1000u, 2000u, 3000u};
}

// Runs the sweep for one kind of damage; every finding fails but bursts from damage no
// check covers, which are counted. They must stay rare: a decoder that stopped dropping
// what it can see would show many more.
void run_sweep(damage_kind kind)
{
    const std::vector<sweep_stream> streams = sweep_streams();
    if (streams.size() < 15)
        std::printf("conformance streams not found in %s: sweeping our own streams only\n", MUPA_SHARED_DIR);
    const char* only_seed = std::getenv("MUPA_SWEEP_SEED");  // reruns one reported trial
    int trials = 0;
    int exempted = 0;
    std::vector<prepared_stream> prepared;
    for (const sweep_stream& st : streams) {
        prepared.push_back(prepare(st));
        const prepared_stream& ps = prepared.back();
        ASSERT_GT(st.data.size(), 2000u) << st.name;
        ASSERT_GT(ps.starts.size(), 10u) << st.name;
        ASSERT_EQ(ps.clean.size(), ps.starts.size()) << st.name;
    }
    for (const uint32_t base : sweep_bases()) {
        uint32_t seed = base + uint32_t(kind) * 7919u;
        for (const prepared_stream& ps : prepared) {
            for (int rep = 0; rep < 30; ++rep) {
                if (only_seed && std::to_string(seed) != only_seed) {
                    // Not the trial rerun: only its draws, to the next trial's seed.
                    free_format_bytes = ps.stream->free_bytes;
                    size_t first = 0, last = 0;
                    damage(ps.stream->data, kind, seed, &first, &last);
                    next_random(seed);
                    continue;
                }
                bool exempt = false;
                run_trial(ps, kind, seed, only_seed != nullptr, &exempt);
                exempted += exempt;
                ++trials;
            }
        }
    }
    free_format_bytes = 0;
    if (!only_seed) {
        EXPECT_GT(trials, 100);
        EXPECT_LE(exempted * 40, trials) << "bursts from damage no check covers in more than 1 in 40 streams";
    }
    if (exempted > 0)
        std::printf("%s: %d of %d damaged streams with bursts from damage no check covers, exempt "
                    "(MUPA_SWEEP_VERBOSE=1 lists them)\n",
                    kind_name(kind), exempted, trials);
}

class DamageSweep : public ::testing::TestWithParam<damage_kind> {};

}  // namespace

TEST_P(DamageSweep, DamageCostsOnlyNearbyFramesAndNoBurst)
{
    run_sweep(GetParam());
}

// Trials that once went wrong, each rerun on its own (the sweep's bases hold them too):
// stream, kind of damage and the trial's seed, and what came out.
struct known_trial {
    const char* stream;
    damage_kind kind;
    uint32_t seed;
    const char* fault;
};

const known_trial known_trials[] = {
    // A cut in a frame's side information; the caller drains the queued frames with the
    // frame's body not yet all handed over, so nothing told that no header follows it.
    {"mpeg1_joint_stereo_128", damage_kind::cut, 3303513863u, "the damaged frame at full scale"},
    // A false header over the first frame's side information: its check word fails
    // before any has shown the stream's words right.
    {"mpeg1_joint_vbr_crc", damage_kind::false_header, 307544974u, "the first two frames at full scale"},
    // A cut in a free-format frame's side information: the next frame's header within its
    // body was not taken as the cut's end, so frames far from the damage were lost.
    {"mpeg1_free_200", damage_kind::cut, 1064057718u, "5 frames lost"},
    // One to a few bytes put near the end of a Layer I frame: its last samples shift (valid
    // codes, wrong values) into the synthesis, and the next, undamaged frame clips.
    {"l1-fl5", damage_kind::insert, 2643708619u, "the frame after the damaged one at full scale"},
    {"l1-fl5", damage_kind::insert, 1044087322u, "the frame after the damaged one at full scale"},
    {"l1-fl5", damage_kind::insert, 3844593043u, "the frame after the damaged one at full scale"},
    // Flips in a header's bitrate field whose frame then ends exactly where a later frame
    // starts: the five frames between were taken for its body.
    {"mpeg25_mono_16", damage_kind::bit_flips, 3391126982u, "5 frames lost"},
    // Bytes put into side information: one granule decoded from them before the second
    // failed, and its samples stayed in the overlap and synthesis history.
    {"mpeg1_stereo_96", damage_kind::insert, 2049890397u, "a later frame at full scale"},
    // A cut that leaves a free-format header amid fixed-rate frames: its damaged side
    // information took the next frames' bytes for main data before its length was known.
    {"mpeg2_mono_vbr", damage_kind::cut, 92218460u, "12 frames lost"},
    // Bytes put into side information, the frame decoded while fewer than a header's bytes
    // after its end were queued (taken as a frame that nothing contradicts).
    {"mpeg1_joint_stereo_128", damage_kind::insert, 111297040u, "the damaged frame and a later one at full scale"},
    // A cut in a frame's main data, decoded while draining with the queued input ending
    // right where its body does (taken for the stream's end).
    {"mpeg2_mono_vbr", damage_kind::cut, 1565171199u, "the damaged frame at full scale"},
};

TEST(DamageSweepKnownTrials, EachDecodesWithoutBurstOrLoss)
{
    const std::vector<sweep_stream> streams = sweep_streams();
    for (const known_trial& t : known_trials) {
        const auto st = std::find_if(streams.begin(), streams.end(),
                                     [&](const sweep_stream& s) { return s.name == t.stream; });
        if (st == streams.end()) {
            std::printf("%s not found (conformance streams absent): trial skipped\n", t.stream);
            continue;
        }
        SCOPED_TRACE(std::string(t.stream) + ", once: " + t.fault);
        const prepared_stream ps = prepare(*st);
        uint32_t seed = t.seed;
        bool exempt = false;
        run_trial(ps, t.kind, seed, false, &exempt);
        EXPECT_FALSE(exempt);
    }
    free_format_bytes = 0;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamageSweep,
                         ::testing::Values(damage_kind::bit_flips, damage_kind::cut, damage_kind::insert,
                                           damage_kind::false_header),
                         [](const ::testing::TestParamInfo<damage_kind>& i) {
                             std::string s = kind_name(i.param);
                             for (char& c : s)
                                 if (c == ' ')
                                     c = '_';
                             return s;
                         });
