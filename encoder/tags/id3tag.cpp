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

// The code points of a UTF-8 text; false when the bytes are not valid UTF-8
// (a bad lead or continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF, a sequence cut short).
bool decode_utf8(const char* text, std::vector<uint32_t>& code_points) {
    code_points.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned lead = *p++;
        if (lead < 0x80) {
            code_points.push_back(lead);
            continue;
        }
        int follow;
        uint32_t cp, least;
        if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1, cp = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2, cp = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3, cp = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        for (int k = 0; k < follow; ++k, ++p) {
            if ((*p & 0xC0) != 0x80) return false;  // also stops at the terminating zero
            cp = (cp << 6) | (*p & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        code_points.push_back(cp);
    }
    return true;
}

// One tag text in the forms the two tags store. Text that is plain ASCII or not
// valid UTF-8 is stored byte for byte as ISO-8859-1, as given. Valid UTF-8 is
// stored as ISO-8859-1 when every character has a code there, else (version 2)
// as UTF-16 with a byte-order mark and (version 1) with '?' for each character
// that has no ISO-8859-1 code.
struct tag_text {
    std::vector<uint8_t> latin1;  // ISO-8859-1 form; '?' for characters without a code
    std::vector<uint8_t> utf16;   // version 2 form when not empty: BOM and UTF-16LE units
    size_t characters = 0;        // length in characters (bytes for text kept as given)

    bool needs_unicode() const { return !utf16.empty(); }
    // Bytes of the text in the version 2 frame, after the encoding byte.
    const std::vector<uint8_t>& v2_bytes() const { return needs_unicode() ? utf16 : latin1; }
};

constexpr uint8_t kEncodingLatin1 = 0;
constexpr uint8_t kEncodingUtf16 = 1;  // UTF-16 with a byte-order mark

void put_utf16le(std::vector<uint8_t>& out, uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
}

tag_text prepare_text(const char* text) {
    tag_text t;
    if (text == nullptr) return t;
    std::vector<uint32_t> code_points;
    const size_t bytes = std::strlen(text);
    if (!decode_utf8(text, code_points) || code_points.size() == bytes) {
        // Not UTF-8 (text typed in another character set), or ASCII: as given.
        t.latin1.assign(text, text + bytes);
        t.characters = bytes;
        return t;
    }
    t.characters = code_points.size();
    bool all_latin1 = true;
    for (uint32_t cp : code_points) {
        all_latin1 = all_latin1 && cp <= 0xFF;
        t.latin1.push_back(cp <= 0xFF ? static_cast<uint8_t>(cp) : static_cast<uint8_t>('?'));
    }
    if (all_latin1) return t;
    t.utf16.reserve(2 + 2 * code_points.size());
    put_utf16le(t.utf16, 0xFEFF);  // written as FF FE: little-endian units follow
    for (uint32_t cp : code_points) {
        if (cp < 0x10000) {
            put_utf16le(t.utf16, cp);
        } else {
            put_utf16le(t.utf16, 0xD800 + ((cp - 0x10000) >> 10));
            put_utf16le(t.utf16, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return t;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Frame bodies: the encoding byte and the text; "COMM" adds the language and an
// empty content description (in the text's encoding) between them.
size_t text_frame_body(const tag_text& t) { return 1 + t.v2_bytes().size(); }
size_t comment_frame_body(const tag_text& t) {
    const size_t description = t.needs_unicode() ? 4 : 1;  // BOM and a 16-bit zero, or one zero
    return 1 + 3 + description + t.v2_bytes().size();
}

void text_frame(std::vector<uint8_t>& out, const char* id, const tag_text& t) {
    out.insert(out.end(), id, id + 4);
    put_be32(out, static_cast<uint32_t>(text_frame_body(t)));
    out.push_back(0);
    out.push_back(0);
    out.push_back(t.needs_unicode() ? kEncodingUtf16 : kEncodingLatin1);
    out.insert(out.end(), t.v2_bytes().begin(), t.v2_bytes().end());
}

void comment_frame(std::vector<uint8_t>& out, const tag_text& t) {
    out.insert(out.end(), {'C', 'O', 'M', 'M'});
    put_be32(out, static_cast<uint32_t>(comment_frame_body(t)));
    out.push_back(0);
    out.push_back(0);
    out.push_back(t.needs_unicode() ? kEncodingUtf16 : kEncodingLatin1);
    out.insert(out.end(), {'X', 'X', 'X'});
    if (t.needs_unicode())
        out.insert(out.end(), {0xFF, 0xFE, 0x00, 0x00});  // empty content description
    else
        out.push_back(0);
    out.insert(out.end(), t.v2_bytes().begin(), t.v2_bytes().end());
}

// Copies as much of the text's ISO-8859-1 form as fits into field, padding the rest.
void v1_field(uint8_t* field, size_t size, const tag_text& t, uint8_t pad) {
    const size_t n = t.latin1.size() < size ? t.latin1.size() : size;
    if (n > 0) std::memcpy(field, t.latin1.data(), n);
    std::memset(field + n, pad, size - n);
}

tag_text ascii_text(const std::string& s) { return prepare_text(s.empty() ? nullptr : s.c_str()); }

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
    const tag_text title = prepare_text(t->title);
    const tag_text artist = prepare_text(t->artist);
    const tag_text album = prepare_text(t->album);
    const tag_text comment = prepare_text(t->comment);
    // Version 1 cannot hold a text that is too long or that has characters
    // without an ISO-8859-1 code.
    bool wanted = (t->flags & (id3_flag_add_v2 | id3_flag_v2_only)) != 0 || title.characters > 30 ||
                  artist.characters > 30 || album.characters > 30 || comment.characters > 30 ||
                  (t->track != 0 && comment.characters > 28);
    for (const tag_text* x : {&title, &artist, &album, &comment}) wanted = wanted || x->needs_unicode();
    if (!wanted) return 0;

    const tag_text year = ascii_text(t->year != 0 ? std::to_string(t->year) : std::string());
    const tag_text track = ascii_text(t->track != 0 ? std::to_string(t->track) : std::string());
    const tag_text genre =
        ascii_text(t->genre != GENRE_NONE ? "(" + std::to_string(t->genre) + ")" : std::string());

    // Length of the frames and padding, kept within the 28 bits of the size field.
    unsigned long long length = 10;
    for (const tag_text* x : {&title, &artist, &album, &year, &track, &genre})
        if (x->characters > 0) length += 10 + text_frame_body(*x);
    if (comment.characters > 0) length += 10 + comment_frame_body(comment);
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
    if (title.characters > 0) text_frame(tag, "TIT2", title);
    if (artist.characters > 0) text_frame(tag, "TPE1", artist);
    if (album.characters > 0) text_frame(tag, "TALB", album);
    if (year.characters > 0) text_frame(tag, "TYER", year);
    if (comment.characters > 0) comment_frame(tag, comment);
    if (track.characters > 0) text_frame(tag, "TRCK", track);
    if (genre.characters > 0) text_frame(tag, "TCON", genre);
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
    v1_field(tag + 3, 30, prepare_text(t->title), pad);
    v1_field(tag + 33, 30, prepare_text(t->artist), pad);
    v1_field(tag + 63, 30, prepare_text(t->album), pad);
    v1_field(tag + 93, 4, ascii_text(t->year != 0 ? std::to_string(t->year) : std::string()), pad);
    const tag_text comment = prepare_text(t->comment);
    if (t->track != 0) {
        v1_field(tag + 97, 28, comment, pad);
        tag[125] = 0;
        tag[126] = static_cast<uint8_t>(t->track);
    } else {
        v1_field(tag + 97, 30, comment, pad);
    }
    tag[127] = static_cast<uint8_t>(t->genre & 0xFF);
    for (uint8_t b : tag) add_dummy_byte(s, b);
    return 128;
}
