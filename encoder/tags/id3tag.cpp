// ID3 tags: setters of the ID3 record, the genre list and the two tag writers.
#include "tags/id3tag.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"

namespace {

id3tag_data* record(mupa_settings* s) {
    return s != nullptr && s->internal_state != nullptr ? &s->internal_state->tag_spec : nullptr;
}

void set_text(mupa_settings* s, const char* text, const char* id3tag_data::*field) {
    id3tag_data* t = record(s);
    if (t == nullptr || text == nullptr || *text == '\0') return;
    t->*field = text;
    t->flags |= id3_flag_changed;
}

// The leading decimal number of text as atoi reads it (blanks, a sign,
// digits), clamped into [lo, hi] without overflowing on long digit runs.
int parse_clamped(const char* text, int lo, int hi) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > hi + 1LL) v = hi + 1LL;  // saturate: far above the range is simply above it
    }
    if (negative) v = -v;
    if (v < lo) return lo;
    if (v > hi) return hi;
    return static_cast<int>(v);
}

int ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool equal_ignoring_case(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (ascii_lower(static_cast<unsigned char>(*a)) != ascii_lower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

size_t text_length(const char* s) { return s != nullptr ? std::strlen(s) : 0; }

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void text_frame(std::vector<uint8_t>& out, const char* id, const char* text, size_t len) {
    out.insert(out.end(), id, id + 4);
    put_be32(out, static_cast<uint32_t>(len + 1));
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);  // ISO-8859-1
    out.insert(out.end(), text, text + len);
}

void comment_frame(std::vector<uint8_t>& out, const char* text, size_t len) {
    out.insert(out.end(), {'C', 'O', 'M', 'M'});
    put_be32(out, static_cast<uint32_t>(len + 5));
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);  // ISO-8859-1
    out.insert(out.end(), {'X', 'X', 'X'});
    out.push_back(0);  // empty content description
    out.insert(out.end(), text, text + len);
}

// Copies as much of text as fits into field, padding the rest.
void v1_field(uint8_t* field, size_t size, const char* text, uint8_t pad) {
    size_t n = text_length(text);
    if (n > size) n = size;
    if (n > 0) std::memcpy(field, text, n);
    std::memset(field + n, pad, size - n);
}

}  // namespace

void id3tag_init(mupa_settings* s) {
    id3tag_data* t = record(s);
    if (t == nullptr) return;
    *t = id3tag_data{};
    t->genre = GENRE_NONE;
}

void id3tag_set_title(mupa_settings* s, const char* text) { set_text(s, text, &id3tag_data::title); }
void id3tag_set_artist(mupa_settings* s, const char* text) { set_text(s, text, &id3tag_data::artist); }
void id3tag_set_album(mupa_settings* s, const char* text) { set_text(s, text, &id3tag_data::album); }
void id3tag_set_comment(mupa_settings* s, const char* text) { set_text(s, text, &id3tag_data::comment); }

void id3tag_set_year(mupa_settings* s, const char* text) {
    id3tag_data* t = record(s);
    if (t == nullptr || text == nullptr || *text == '\0') return;
    const int year = parse_clamped(text, 0, 9999);
    if (year != 0) {
        t->year = year;
        t->flags |= id3_flag_changed;
    }
}

void id3tag_set_track(mupa_settings* s, const char* text) {
    id3tag_data* t = record(s);
    if (t == nullptr || text == nullptr || *text == '\0') return;
    const int track = parse_clamped(text, 0, 255);
    if (track != 0) {
        t->track = track;
        t->flags |= id3_flag_changed;
    }
}

int id3tag_set_genre(mupa_settings* s, const char* text) {
    id3tag_data* t = record(s);
    if (text == nullptr || *text == '\0') return 0;
    if (t == nullptr) return -1;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (end != text && *end == '\0') {
        if (errno != 0 || number < 0 || number >= GENRE_COUNT) return -1;
        t->genre = static_cast<int>(number);
        t->flags |= id3_flag_changed;
        return 0;
    }
    for (int i = 0; i < GENRE_COUNT; ++i) {
        if (equal_ignoring_case(text, genre_names[i])) {
            t->genre = i;
            t->flags |= id3_flag_changed;
            return 0;
        }
    }
    return -1;
}

void id3tag_add_v2(mupa_settings* s) {
    if (id3tag_data* t = record(s)) {
        t->flags &= ~static_cast<uint32_t>(id3_flag_v1_only);
        t->flags |= id3_flag_add_v2;
    }
}

void id3tag_v1_only(mupa_settings* s) {
    if (id3tag_data* t = record(s)) {
        t->flags &= ~static_cast<uint32_t>(id3_flag_add_v2 | id3_flag_v2_only);
        t->flags |= id3_flag_v1_only;
    }
}

void id3tag_v2_only(mupa_settings* s) {
    if (id3tag_data* t = record(s)) {
        t->flags &= ~static_cast<uint32_t>(id3_flag_v1_only);
        t->flags |= id3_flag_v2_only;
    }
}

void id3tag_space_v1(mupa_settings* s) {
    if (id3tag_data* t = record(s)) {
        t->flags &= ~static_cast<uint32_t>(id3_flag_v2_only);
        t->flags |= id3_flag_space_v1;
    }
}

void id3tag_pad_v2(mupa_settings* s) {
    if (id3tag_data* t = record(s)) {
        t->flags &= ~static_cast<uint32_t>(id3_flag_v1_only);
        t->flags |= id3_flag_pad_v2;
    }
}

void id3tag_genre_list(id3tag_genre_handler handler, void* cookie) {
    if (handler == nullptr) return;
    for (int i = 0; i < GENRE_COUNT; ++i) handler(genre_alpha_map[i], genre_names[genre_alpha_map[i]], cookie);
}

int id3tag_write_v2(mupa_settings* s) {
    id3tag_data* t = record(s);
    if (t == nullptr) return 0;
    if (!(t->flags & id3_flag_changed) || (t->flags & id3_flag_v1_only)) return 0;
    const size_t title = text_length(t->title);
    const size_t artist = text_length(t->artist);
    const size_t album = text_length(t->album);
    const size_t comment = text_length(t->comment);
    const bool wanted = (t->flags & (id3_flag_add_v2 | id3_flag_v2_only)) != 0 || title > 30 ||
                        artist > 30 || album > 30 || comment > 30 ||
                        (t->track != 0 && comment > 28);
    if (!wanted) return 0;

    const std::string year = t->year != 0 ? std::to_string(t->year) : std::string();
    const std::string track = t->track != 0 ? std::to_string(t->track) : std::string();
    const std::string genre = t->genre != GENRE_NONE ? "(" + std::to_string(t->genre) + ")" : std::string();

    // Length of the frames and padding, kept within the 28 bits of the size field.
    unsigned long long length = 10;
    for (size_t n : {title, artist, album, year.size(), track.size(), genre.size()})
        if (n > 0) length += 11 + n;
    if (comment > 0) length += 15 + comment;
    if (t->flags & id3_flag_pad_v2) length += 128;
    if (length - 10 >= (1ull << 28)) {
        mupa_errorf(s->internal_state, "Error: ID3v2 tag too long, not written\n");
        return 0;
    }

    std::vector<uint8_t> tag;
    try {
        tag.reserve(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const uint32_t size = static_cast<uint32_t>(length - 10);
    tag.insert(tag.end(), {'I', 'D', '3', 3, 0, 0});
    tag.push_back(static_cast<uint8_t>((size >> 21) & 0x7F));
    tag.push_back(static_cast<uint8_t>((size >> 14) & 0x7F));
    tag.push_back(static_cast<uint8_t>((size >> 7) & 0x7F));
    tag.push_back(static_cast<uint8_t>(size & 0x7F));
    if (title > 0) text_frame(tag, "TIT2", t->title, title);
    if (artist > 0) text_frame(tag, "TPE1", t->artist, artist);
    if (album > 0) text_frame(tag, "TALB", t->album, album);
    if (!year.empty()) text_frame(tag, "TYER", year.c_str(), year.size());
    if (comment > 0) comment_frame(tag, t->comment, comment);
    if (!track.empty()) text_frame(tag, "TRCK", track.c_str(), track.size());
    if (!genre.empty()) text_frame(tag, "TCON", genre.c_str(), genre.size());
    if (t->flags & id3_flag_pad_v2) tag.insert(tag.end(), 128, 0);

    for (uint8_t b : tag) add_dummy_byte(s, b);
    return static_cast<int>(tag.size());
}

int id3tag_write_v1(mupa_settings* s) {
    id3tag_data* t = record(s);
    if (t == nullptr) return 0;
    if (!(t->flags & id3_flag_changed) || (t->flags & id3_flag_v2_only)) return 0;
    const uint8_t pad = (t->flags & id3_flag_space_v1) ? 0x20 : 0x00;
    uint8_t tag[128];
    std::memcpy(tag, "TAG", 3);
    v1_field(tag + 3, 30, t->title, pad);
    v1_field(tag + 33, 30, t->artist, pad);
    v1_field(tag + 63, 30, t->album, pad);
    const std::string year = t->year != 0 ? std::to_string(t->year) : std::string();
    v1_field(tag + 93, 4, year.empty() ? nullptr : year.c_str(), pad);
    if (t->track != 0) {
        v1_field(tag + 97, 28, t->comment, pad);
        tag[125] = 0;
        tag[126] = static_cast<uint8_t>(t->track);
    } else {
        v1_field(tag + 97, 30, t->comment, pad);
    }
    tag[127] = static_cast<uint8_t>(t->genre & 0xFF);
    for (uint8_t b : tag) add_dummy_byte(s, b);
    return 128;
}
