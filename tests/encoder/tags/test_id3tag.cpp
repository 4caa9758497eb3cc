// ID3 tags: the record's setters, the rules that pick the tags, both layouts
// and the genre tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "tags/id3tag.h"
#include "test_bitstream_support.h"

using namespace bstest;

namespace {

// The record tests build each writer_fixture from this one MPEG-1, 44100 Hz format, so expected
// values differ through the tag calls a test makes and not through the stream.
const stream_format kFmt{1, 44100, 0, 9, 1, 0};

// The length comes from the std::string, so zero bytes inside a text survive. A text that holds
// one must be built with an explicit length, as in std::string("\0Plain title", 12).
std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Precondition: from + n must not pass the end of v. Callers establish it by asserting the written
// length first.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

TEST(Id3Tag, FreshRecordHasNoGenre) {
    writer_fixture f(kFmt);
    EXPECT_EQ(f.state->tag_spec.genre, 255);
    EXPECT_EQ(f.state->tag_spec.flags, 0u);
    // Setting a genre first dirties both the genre and the changed flag, so the checks after
    // id3tag_init prove a reset and not just the initial state. 255 stands for "no genre" because
    // 0 is a valid genre number.
    id3tag_set_genre(f.s, "17");
    id3tag_init(f.s);
    EXPECT_EQ(f.state->tag_spec.genre, 255);
    EXPECT_EQ(f.state->tag_spec.flags, 0u);
}

TEST(Id3Tag, ShortTitleWithAddV2GivesTheKnownTag) {
    writer_fixture f(kFmt);
    id3tag_init(f.s);
    id3tag_set_title(f.s, "abc");
    // "abc" fits a version 1 field and would not bring a version 2 tag by itself; this call asks
    // for one.
    id3tag_add_v2(f.s);
    // 24 = 10 bytes of tag header + 10 of frame header + 1 encoding byte + 3 of text.
    EXPECT_EQ(id3tag_write_v2(f.s), 24);
    std::vector<uint8_t> out = f.take();
    // The size in bytes 6 to 9 leaves out the tag header itself: 24 - 10 = 0x0E. The frame size
    // likewise leaves out the frame header: one encoding byte and three letters give 4.
    const std::vector<uint8_t> expect = {0x49, 0x44, 0x33, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E,
                                         'T',  'I',  'T',  '2',  0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                                         0x00, 'a',  'b',  'c'};
    EXPECT_EQ(out, expect);

    // Padding adds 128 bytes to the same tag, 24 + 128 = 152. The record keeps its title, so the
    // tag can be written again without setting it.
    id3tag_pad_v2(f.s);
    EXPECT_EQ(id3tag_write_v2(f.s), 152);
    out = f.take();
    ASSERT_EQ(out.size(), 152u);
    // The size field counts the padding and is syncsafe, with seven bits in each byte: 152 - 10 =
    // 142 = 1 x 128 + 14, stored as 01 0E. A plain big-endian 142 would be 00 8E.
    EXPECT_EQ(slice(out, 6, 4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x0E}));
    EXPECT_TRUE(std::all_of(out.begin() + 24, out.end(), [](uint8_t b) { return b == 0; }));
}

TEST(Id3Tag, FramesInOrderWithTheirLengths) {
    writer_fixture f(kFmt);
    id3tag_init(f.s);
    id3tag_set_title(f.s, "T");
    id3tag_set_artist(f.s, "Ar");
    id3tag_set_album(f.s, "Alb");
    id3tag_set_year(f.s, "1999");
    id3tag_set_comment(f.s, "hello");
    id3tag_set_track(f.s, "7");
    // The name resolves to number 147, the highest genre. The version 2 frame carries it as the
    // text "(147)", not as the name.
    ASSERT_EQ(id3tag_set_genre(f.s, "Synthpop"), 0);
    id3tag_v2_only(f.s);
    const int len = id3tag_write_v2(f.s);
    std::vector<uint8_t> out = f.take();
    ASSERT_EQ(static_cast<size_t>(len), out.size());
    std::vector<uint8_t> expect = bytes_of("ID3");
    // Version 2.3.0, a flags byte and four size bytes. The size stays zero here and is patched
    // once the frames have been appended.
    expect.insert(expect.end(), {3, 0, 0, 0, 0, 0, 0});
    // Builds one expected text frame and appends it: id, four-byte size, two flag bytes, encoding
    // byte 0, text. The size counts the encoding byte, so "1999" gives 5. Only the lowest size
    // byte is filled, which is enough for the short texts used here.
    auto frame = [&](const std::string& id, const std::string& text) {
        std::vector<uint8_t> b = bytes_of(id);
        b.insert(b.end(), {0, 0, 0, static_cast<uint8_t>(text.size() + 1), 0, 0, 0});
        b.insert(b.end(), text.begin(), text.end());
        expect.insert(expect.end(), b.begin(), b.end());
    };
    frame("TIT2", "T");
    frame("TPE1", "Ar");
    frame("TALB", "Alb");
    frame("TYER", "1999");
    std::vector<uint8_t> comm = bytes_of("COMM");
    // A comment frame has more ahead of its text: encoding (1), language XXX (3) and the zero that
    // ends an empty description (1). With the 5 letters of "hello" that makes the size 10.
    comm.insert(comm.end(), {0, 0, 0, 10, 0, 0, 0, 'X', 'X', 'X', 0, 'h', 'e', 'l', 'l', 'o'});
    expect.insert(expect.end(), comm.begin(), comm.end());
    frame("TRCK", "7");
    frame("TCON", "(147)");
    // The seven frames take 12 + 13 + 14 + 15 + 20 + 12 + 16 = 102 bytes. That is below 128, so
    // the syncsafe size fits in its last byte.
    expect[9] = static_cast<uint8_t>(expect.size() - 10);
    EXPECT_EQ(out, expect);
    // v2 only: no version 1 tag.
    EXPECT_EQ(id3tag_write_v1(f.s), 0);
}

// Without any flag call, a version 2 tag appears as soon as a text does not fit its version 1
// field. The flag calls override that choice, but a record with nothing set gives no tag at all.
TEST(Id3Tag, WhichTagsAreWritten) {
    const std::string t10 = "0123456789", t30(30, 'x'), t31(31, 'y'), t40(40, 'z');
    // A version 1 comment has 30 bytes, but a track number takes the last two of them. With a
    // track set, 28 characters still fit and 29 call for version 2.
    const std::string c28(28, 'c'), c29(29, 'd');
    struct Case {
        const char* name;
        std::string title, comment, track;
        int flags_call;  // 0 none, 1 add_v2, 2 v1_only, 3 v2_only
        bool v1, v2;
    };
    const Case cases[] = {
        {"short title", t10, "", "", 0, true, false},
        {"title of 30", t30, "", "", 0, true, false},
        {"title of 31", t31, "", "", 0, true, true},
        {"track and comment of 29", "", c29, "5", 0, true, true},
        {"track and comment of 28", "", c28, "5", 0, true, false},
        {"v2 only, short title", t10, "", "", 3, false, true},
        {"v1 only, long title", t40, "", "", 2, true, false},
        {"add v2, nothing set", "", "", "", 1, false, false},
    };
    for (const Case& c : cases) {
        writer_fixture f(kFmt);
        id3tag_init(f.s);
        // Fields a case leaves out are still set, with an empty text. The last case relies on this
        // not counting as a change: even with add_v2 neither tag is written.
        id3tag_set_title(f.s, c.title.c_str());
        id3tag_set_comment(f.s, c.comment.c_str());
        id3tag_set_track(f.s, c.track.c_str());
        if (c.flags_call == 1) id3tag_add_v2(f.s);
        if (c.flags_call == 2) id3tag_v1_only(f.s);
        if (c.flags_call == 3) id3tag_v2_only(f.s);
        EXPECT_EQ(id3tag_write_v2(f.s) > 0, c.v2) << c.name;
        // Drain the version 2 bytes before writing version 1; otherwise both tags would end up in
        // one buffer and the fixed offsets below would be wrong.
        std::vector<uint8_t> v2 = f.take();
        EXPECT_EQ(id3tag_write_v1(f.s), c.v1 ? 128 : 0) << c.name;
        std::vector<uint8_t> v1 = f.take();
        if (c.v2) {
            // The whole title is in the version 2 tag.
            std::string all(v2.begin(), v2.end());
            // An empty text is found in any string, so the search would prove nothing for the
            // cases without a title.
            if (!c.title.empty()) { EXPECT_NE(all.find(c.title), std::string::npos) << c.name; }
        }
        if (c.v1) {
            ASSERT_EQ(v1.size(), 128u) << c.name;
            EXPECT_EQ(std::string(v1.begin(), v1.begin() + 3), "TAG");
            // Version 1 keeps the first 30 characters: the title of 40 loses its last ten when
            // version 1 is the only tag.
            std::string title = c.title.substr(0, 30);
            EXPECT_EQ(std::string(v1.begin() + 3, v1.begin() + 3 + static_cast<long>(title.size())), title);
            // With a track, the comment occupies bytes 97 to 124. The zero at 125 marks byte 126
            // as a track number, so a comment of 29 must lose its last character.
            if (!c.track.empty()) {
                EXPECT_EQ(std::string(v1.begin() + 97, v1.begin() + 125), c.comment.substr(0, 28)) << c.name;
                EXPECT_EQ(v1[125], 0);
                EXPECT_EQ(v1[126], 5);
            }
            EXPECT_EQ(v1[127], 255);
        }
    }
}

TEST(Id3Tag, Version1LayoutAndBlankPadding) {
    writer_fixture f(kFmt);
    id3tag_init(f.s);
    id3tag_set_title(f.s, "Title");
    id3tag_set_year(f.s, "2001");
    id3tag_set_genre(f.s, "rock");
    ASSERT_EQ(id3tag_write_v1(f.s), 128);
    std::vector<uint8_t> v1 = f.take();
    ASSERT_EQ(v1.size(), 128u);
    EXPECT_EQ(std::string(v1.begin() + 3, v1.begin() + 8), "Title");
    // Bytes 8 to 92 are the rest of the title field, then the artist from 33 and the album from
    // 63. Unset fields are zero by default.
    EXPECT_TRUE(std::all_of(v1.begin() + 8, v1.begin() + 93, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::string(v1.begin() + 93, v1.begin() + 97), "2001");
    EXPECT_EQ(v1[127], 17);

    writer_fixture g(kFmt);
    id3tag_init(g.s);
    id3tag_set_artist(g.s, "A");
    id3tag_set_track(g.s, "3");
    // Changes the fill byte of the text fields from zero to a space.
    id3tag_space_v1(g.s);
    ASSERT_EQ(id3tag_write_v1(g.s), 128);
    v1 = g.take();
    EXPECT_TRUE(std::all_of(v1.begin() + 3, v1.begin() + 33, [](uint8_t b) { return b == ' '; }));
    EXPECT_EQ(v1[33], 'A');
    // This range runs across the rest of the artist, the album, the year and the 28-byte comment.
    // An unset year is blank as well and does not appear as a "0".
    EXPECT_TRUE(std::all_of(v1.begin() + 34, v1.begin() + 125, [](uint8_t b) { return b == ' '; }));
    // This byte stays zero even with space filling, because a reader takes 126 as a track number
    // only after a zero.
    EXPECT_EQ(v1[125], 0);
    EXPECT_EQ(v1[126], 3);
    EXPECT_EQ(v1[127], 255);
}

// Texts typed on a UTF-8 console: each title as it stands in the version 2
// frame (encoding byte and text) and in the version 1 field, and whether it
// calls for a version 2 tag by itself.
TEST(Id3Tag, Utf8TextsAreStoredAsTyped) {
    using bytes = std::vector<uint8_t>;
    const std::string e_acute = "\xC3\xA9";                   // é, U+00E9
    const std::string greek = "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1";  // Ελλάδα
    const std::string japanese = "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
    const std::string clef = "\xF0\x9D\x84\x9E";              // U+1D11E, outside the 16-bit range
    // Thirty accents are 60 bytes of UTF-8 but 30 characters, so a limit counted in bytes would
    // give a different answer from one counted in characters.
    std::string thirty_accents, thirty_one_accents;
    for (int i = 0; i < 30; ++i) thirty_accents += e_acute;
    thirty_one_accents = thirty_accents + e_acute;
    struct Case {
        const char* name;
        std::string typed;
        bool calls_for_v2;
        bytes v2_text;  // encoding byte, then the text
        bytes v1_text;  // the start of the 30-byte field (the rest is zero)
    };
    // Encoding byte 0 is ISO-8859-1 and 1 is UTF-16, here with the byte order mark FF FE and
    // little-endian units. U+1D11E less 0x10000 is 0xD11E; its upper ten bits 0x34 give D834 and
    // its lower ten 0x11E give DD1E, stored as 34 D8 1E DD. Version 1 gets one '?' for each
    // character outside ISO-8859-1, so the surrogate pair yields a single '?'. Malformed UTF-8 is
    // kept byte for byte under encoding 0.
    const Case cases[] = {
        {"ASCII, byte for byte", "Plain title", false, bytes_of(std::string("\0Plain title", 12)),
         bytes_of("Plain title")},
        {"accented Latin in ISO-8859-1", "Caf" + e_acute, false, {0, 'C', 'a', 'f', 0xE9}, {'C', 'a', 'f', 0xE9}},
        {"Greek in UTF-16", greek, true,
         {1, 0xFF, 0xFE, 0x95, 0x03, 0xBB, 0x03, 0xBB, 0x03, 0xAC, 0x03, 0xB4, 0x03, 0xB1, 0x03},
         bytes_of("??????")},
        {"Japanese and a character beyond 16 bits, with a surrogate pair", japanese + "-" + clef, true,
         {1, 0xFF, 0xFE, 0xE5, 0x65, 0x2C, 0x67, '-', 0x00, 0x34, 0xD8, 0x1E, 0xDD},
         {'?', '?', '-', '?'}},
        {"Latin mixed with Greek: UTF-16; ISO-8859-1 where it fits in version 1",
         "\xCE\xA9 ok " + e_acute, true,
         {1, 0xFF, 0xFE, 0xA9, 0x03, ' ', 0, 'o', 0, 'k', 0, ' ', 0, 0xE9, 0}, {'?', ' ', 'o', 'k', ' ', 0xE9}},
        {"not UTF-8 (ISO-8859-1 bytes): as given", "Caf\xE9", false, {0, 'C', 'a', 'f', 0xE9},
         {'C', 'a', 'f', 0xE9}},
        {"an overlong form: as given", "a\xC0\xAF", false, {0, 'a', 0xC0, 0xAF}, {'a', 0xC0, 0xAF}},
        {"a sequence cut short: as given", "ab\xE6\x97", false, {0, 'a', 'b', 0xE6, 0x97},
         {'a', 'b', 0xE6, 0x97}},
        {"a UTF-8 surrogate: as given", "\xED\xA0\x80", false, {0, 0xED, 0xA0, 0x80}, {0xED, 0xA0, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writer_fixture f(kFmt);
        id3tag_init(f.s);
        id3tag_set_title(f.s, c.typed.c_str());
        // No flag is set yet, so this first write shows whether the text calls for version 2 by
        // itself. Its bytes are dropped, and add_v2 then forces the tag so that the stored form
        // can be checked in every case.
        EXPECT_EQ(id3tag_write_v2(f.s) > 0, c.calls_for_v2);
        f.take();
        id3tag_add_v2(f.s);
        const int len = id3tag_write_v2(f.s);
        const bytes v2 = f.take();
        ASSERT_EQ(static_cast<size_t>(len), v2.size());
        // 20 = the tag header and the frame header, 10 bytes each. The longest text here has 15
        // bytes, so both sizes fit in one byte.
        ASSERT_EQ(v2.size(), 20 + c.v2_text.size());
        EXPECT_EQ(slice(v2, 6, 4), (bytes{0, 0, 0, static_cast<uint8_t>(10 + c.v2_text.size())}));
        EXPECT_EQ(slice(v2, 10, 4), bytes_of("TIT2"));
        EXPECT_EQ(slice(v2, 14, 4), (bytes{0, 0, 0, static_cast<uint8_t>(c.v2_text.size())}));
        EXPECT_EQ(slice(v2, 20, v2.size() - 20), c.v2_text);
        ASSERT_EQ(id3tag_write_v1(f.s), 128);
        const bytes v1 = f.take();
        bytes field = c.v1_text;
        // Fill the expected bytes up to the whole field, so that the comparison also catches stray
        // bytes after the text.
        field.resize(30, 0);
        EXPECT_EQ(slice(v1, 3, 30), field);
    }

    // The version 1 limit of 30 counts characters, not bytes of UTF-8.
    writer_fixture f(kFmt);
    id3tag_init(f.s);
    id3tag_set_title(f.s, thirty_accents.c_str());
    EXPECT_EQ(id3tag_write_v2(f.s), 0);
    ASSERT_EQ(id3tag_write_v1(f.s), 128);
    // A full field has no terminating zero: all 30 bytes are the one-byte form of the accent.
    EXPECT_EQ(slice(f.take(), 3, 30), bytes(30, 0xE9));
    id3tag_set_title(f.s, thirty_one_accents.c_str());
    // The new title replaces the old one in the same record. One character over the limit calls
    // for version 2, where the accents take one byte each: 31 after the encoding byte.
    EXPECT_EQ(id3tag_write_v2(f.s), 10 + 10 + 1 + 31);
}

// The comment frame in UTF-16 carries its empty content description in UTF-16 too.
TEST(Id3Tag, Utf16CommentFrame) {
    writer_fixture f(kFmt);
    id3tag_init(f.s);
    id3tag_set_comment(f.s, "\xCE\xA8");  // Ψ, U+03A8
    // The 12 bytes are encoding (1), language (3), a byte order mark and a two-byte zero for the
    // empty description (4), then a second mark and one character (4).
    ASSERT_EQ(id3tag_write_v2(f.s), 10 + 10 + 12);
    const std::vector<uint8_t> v2 = f.take();
    const std::vector<uint8_t> expect = {'C', 'O', 'M', 'M', 0, 0, 0, 12, 0, 0, 1, 'X', 'X', 'X',
                                         0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 0xA8, 0x03};
    EXPECT_EQ(slice(v2, 10, v2.size() - 10), expect);
    ASSERT_EQ(id3tag_write_v1(f.s), 128);
    const std::vector<uint8_t> v1 = f.take();
    // The character is outside ISO-8859-1, so version 1 holds one '?' followed by the zero fill.
    EXPECT_EQ(v1[97], '?');
    EXPECT_EQ(v1[98], 0);
}

TEST(Id3Tag, GenreTexts) {
    struct Case {
        const char* text;
        int result;
        int genre;
    };
    // A text must match as a whole, either a number from 0 to 147 or a name in any letter case.
    // "17x" and "Rock " are therefore refused and leave 255. The empty text is accepted but sets
    // nothing.
    const Case cases[] = {
        {"17", 0, 17},   {"rock", 0, 17},  {"ROCK", 0, 17},   {"Rock ", -1, 255}, {"148", -1, 255},
        {"-1", -1, 255}, {"", 0, 255},     {"0", 0, 0},       {"147", 0, 147},    {"alt. rock", 0, 40},
        {"99999999999999999999999", -1, 255}, {"17x", -1, 255},
    };
    for (const Case& c : cases) {
        writer_fixture f(kFmt);
        id3tag_init(f.s);
        EXPECT_EQ(id3tag_set_genre(f.s, c.text), c.result) << c.text;
        EXPECT_EQ(f.state->tag_spec.genre, c.genre) << c.text;
        // Only a stored genre marks the record changed. Genre 0 counts as stored, since the test
        // is against 255 and not against zero.
        EXPECT_EQ((f.state->tag_spec.flags & id3_flag_changed) != 0, c.genre != 255) << c.text;
    }
}

TEST(Id3Tag, YearAndTrackAreClampedWithoutOverflow) {
    struct Case {
        const char* text;
        int year, track;
    };
    // The same text goes to both setters, which clamp differently: the year to 0..9999 and the
    // track to 0..255, so "300" gives 300 and 255. Leading blanks and trailing letters are
    // tolerated, as " 42x" shows, and numbers too long for an integer end at the nearer limit.
    const Case cases[] = {
        {"12345", 9999, 255}, {"-5", 0, 0},  {"abc", 0, 0},   {"300", 300, 255},
        {"99999999999999999999999999", 9999, 255}, {"-99999999999999999999999", 0, 0},
        {" 42x", 42, 42},     {"0", 0, 0},
    };
    for (const Case& c : cases) {
        writer_fixture f(kFmt);
        id3tag_init(f.s);
        id3tag_set_year(f.s, c.text);
        id3tag_set_track(f.s, c.text);
        EXPECT_EQ(f.state->tag_spec.year, c.year) << c.text;
        EXPECT_EQ(f.state->tag_spec.track, c.track) << c.text;
        // Compares the whole flags word, so no other bit may appear. A value of 0 means "not set"
        // for both fields and leaves the record unchanged.
        EXPECT_EQ(f.state->tag_spec.flags, c.year != 0 || c.track != 0 ? 1u : 0u) << c.text;
    }
}

TEST(Id3Tag, FlagSettersNeverMarkTheRecordChanged) {
    writer_fixture f(kFmt);
    id3tag_init(f.s);
    id3tag_add_v2(f.s);
    id3tag_pad_v2(f.s);
    id3tag_space_v1(f.s);
    id3tag_v2_only(f.s);
    EXPECT_EQ(f.state->tag_spec.flags & id3_flag_changed, 0u);
    // The setters that exclude each other resolve by the last call: v1_only clears both version 2
    // requests, and a later add_v2 clears v1_only again.
    id3tag_v1_only(f.s);
    EXPECT_EQ(f.state->tag_spec.flags & (id3_flag_add_v2 | id3_flag_v2_only), 0u);
    id3tag_add_v2(f.s);
    EXPECT_EQ(f.state->tag_spec.flags & id3_flag_v1_only, 0u);
}

// Genre list and names against the shared list and the documented sort rule.
TEST(Id3Genres, NamesMatchTheSharedListAndTheOrderFollowsTheRule) {
    // The shared list is optional. Without it the comparison by name is skipped, while the fixed
    // names and the sort checks below still run.
    std::ifstream in(shared_path("tables/id3_genres.txt"));
    if (in) {
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            size_t tab = line.find('\t');
            // Each entry is a number, a tab and the name. The number indexes genre_names directly,
            // so it must lie below GENRE_COUNT.
            int number = std::stoi(line.substr(0, tab));
            EXPECT_EQ(std::string(genre_names[number]), line.substr(tab + 1));
            ++n;
        }
        EXPECT_EQ(n, GENRE_COUNT);
    }
    // These spellings are pinned because id3tag_set_genre matches a name as a whole.
    EXPECT_STREQ(genre_names[40], "Alt. Rock");
    EXPECT_STREQ(genre_names[85], "Bebob");
    const int first[] = {123, 34, 74, 73, 99, 20, 40};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(genre_alpha_map[i], first[i]);
    EXPECT_EQ(genre_alpha_map[GENRE_COUNT - 1], 28);
    // The sort key keeps letters and digits in lower case and drops the rest, so "Alt. Rock" sorts
    // as "altrock". The casts to unsigned char matter because the cctype functions are undefined
    // for negative values.
    auto key = [](int g) {
        std::string k;
        for (const char* p = genre_names[g]; *p; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) k += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        return k;
    };
    std::vector<int> seen(GENRE_COUNT, 0);
    for (int i = 0; i < GENRE_COUNT; ++i) {
        seen[static_cast<size_t>(genre_alpha_map[i])] += 1;
        // A strict comparison, so two genres with the same key would fail too. That leaves exactly
        // one valid order.
        if (i > 0) { EXPECT_LT(key(genre_alpha_map[i - 1]), key(genre_alpha_map[i])) << i; }
    }
    // Each number must occur exactly once, which makes the map a permutation: no genre is lost or
    // repeated in the listing.
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int c) { return c == 1; }));
}

TEST(Id3Genres, ListCallsTheHandlerInAlphabeticalOrder) {
    struct Call {
        int number;
        std::string name;
    };
    std::vector<Call> calls;
    id3tag_genre_list(
        [](int number, const char* name, void* cookie) {
            // The callback captures nothing, so that it can convert to a plain function pointer.
            // The cookie is therefore the way to reach the vector.
            static_cast<std::vector<Call>*>(cookie)->push_back({number, name});
        },
        &calls);
    ASSERT_EQ(calls.size(), 148u);
    EXPECT_EQ(calls.front().number, 123);
    EXPECT_EQ(calls.front().name, "A Cappella");
    EXPECT_EQ(calls.back().number, 28);
    EXPECT_EQ(calls.back().name, "Vocal");
    id3tag_genre_list(nullptr, nullptr);  // no handler: nothing happens
}

}  // namespace
