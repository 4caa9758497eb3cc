// The decoder's input queue.
#include "input_queue.h"

#include <cstdio>
#include <cstring>
#include <new>

// Smallest chunk allocated: input handed over a few bytes at a time fills one chunk, so the
// queue stays short and a look ahead never walks thousands of chunks.
constexpr int MIN_CHUNK_BYTES = 4096;

// Tries the spare room of the newest chunk first and otherwise links a new chunk behind it.
// bytes_buffered rises only after the copy, so a failed allocation leaves the queue as it was.
int queue_append(decoder_state* mp, const unsigned char* buf, int n)
{
    if (n <= 0 || buf == nullptr)
        return 0;
    input_chunk* last = mp->newest;
    // Room is counted from size, not pos, so bytes already read are not reused. With capacity 4096
    // and size 4000, 96 bytes still fit; 97 go whole into a new chunk.
    if (last != nullptr && last->capacity - last->size >= n) {
        std::memcpy(last->data + last->size, buf, static_cast<size_t>(n));
        last->size += n;
        mp->bytes_buffered += n;
        return 0;
    }
    input_chunk* nb = new (std::nothrow) input_chunk;
    if (nb == nullptr) {
        std::fprintf(stderr, "Out of memory!\n");
        return -1;
    }
    const int capacity = n > MIN_CHUNK_BYTES ? n : MIN_CHUNK_BYTES;
    nb->data = new (std::nothrow) unsigned char[static_cast<size_t>(capacity)];
    // The chunk is not linked yet, so deleting it is the whole undo.
    if (nb->data == nullptr) {
        delete nb;
        return -1;
    }
    std::memcpy(nb->data, buf, static_cast<size_t>(n));
    nb->size = n;
    nb->capacity = capacity;
    nb->pos = 0;
    nb->next = nullptr;
    nb->prev = mp->newest;
    if (mp->newest)
        mp->newest->next = nb;
    else
        mp->oldest = nb;
    mp->newest = nb;
    mp->bytes_buffered += n;
    return 0;
}

// Leaves bytes_buffered alone: the readers have already subtracted what they took from the chunk.
void remove_buf(decoder_state* mp)
{
    input_chunk* buf = mp->oldest;
    if (buf == nullptr)
        return;
    mp->oldest = buf->next;
    // When the last chunk goes, newest must be cleared too, or queue_append would write into freed
    // memory.
    if (mp->oldest)
        mp->oldest->prev = nullptr;
    else
        mp->newest = nullptr;
    delete[] buf->data;
    delete buf;
}

void free_queue(decoder_state* mp)
{
    input_chunk* b = mp->oldest;
    while (b) {
        input_chunk* n = b->next;
        delete[] b->data;
        delete b;
        b = n;
    }
    mp->oldest = mp->newest = nullptr;
    mp->bytes_buffered = 0;
}

int read_byte(decoder_state* mp)
{
    // A chunk whose last byte was read here stays queued until the next read, so used-up chunks
    // are dropped first.
    while (mp->oldest && mp->oldest->pos >= mp->oldest->size)
        remove_buf(mp);
    if (mp->oldest == nullptr)
        return 0;
    const int b = mp->oldest->data[mp->oldest->pos++];
    mp->bytes_buffered--;
    return b;
}

// With 10 and 50 unread bytes in two chunks, n = 30 takes 10, drops the first chunk, then takes 20
// from the second. A null dest only advances.
static void consume(decoder_state* mp, int n, unsigned char* dest)
{
    if (n > mp->bytes_buffered)
        n = mp->bytes_buffered;
    while (n > 0 && mp->oldest) {
        input_chunk* c = mp->oldest;
        int k = c->size - c->pos;
        if (k > n)
            k = n;
        if (dest) {
            std::memcpy(dest, c->data + c->pos, static_cast<size_t>(k));
            dest += k;
        }
        c->pos += k;
        n -= k;
        mp->bytes_buffered -= k;
        if (c->pos >= c->size)
            remove_buf(mp);
    }
}

void copy_mp(decoder_state* mp, int n, unsigned char* dest)
{
    consume(mp, n, dest);
}

void skip_bytes(decoder_state* mp, int n)
{
    consume(mp, n, nullptr);
}

int peek_bytes(const decoder_state* mp, int offset, unsigned char* dest, int n)
{
    int got = 0;
    for (const input_chunk* c = mp->oldest; c && got < n; c = c->next) {
        int avail = c->size - c->pos;
        int p = c->pos;
        // With 10 and 50 unread bytes, offset 15 passes the first chunk and becomes 5, the
        // starting point within the second.
        if (offset >= avail) {
            offset -= avail;
            continue;
        }
        p += offset;
        avail -= offset;
        offset = 0;
        int k = n - got < avail ? n - got : avail;
        std::memcpy(dest + got, c->data + p, static_cast<size_t>(k));
        got += k;
    }
    return got;
}

void read_head(decoder_state* mp)
{
    // Separate statements fix the order of the reads, first byte highest; the cast keeps the shift
    // by 24 out of the sign bit of int.
    uint32_t h = static_cast<uint32_t>(read_byte(mp)) << 24;
    h |= static_cast<uint32_t>(read_byte(mp)) << 16;
    h |= static_cast<uint32_t>(read_byte(mp)) << 8;
    h |= static_cast<uint32_t>(read_byte(mp));
    mp->raw_header = h;
}

// Version and sample rate of a header word as decode_header derives them.
bool same_format(uint32_t head, const frame_header* ref)
{
    int lsf, mpeg25;
    if (head & (1u << 20)) {
        lsf = (head & (1u << 19)) ? 0 : 1;
        mpeg25 = 0;
    } else {
        lsf = 1;
        mpeg25 = 1;
    }
    const int r = static_cast<int>((head >> 10) & 3);
    // Slots run 0-2, 3-5 and 6-8 for the three versions: lsf 1 without mpeg25 and r = 1 give 4.
    const int slot = mpeg25 ? 6 + r : r + 3 * lsf;
    return lsf == ref->lsf && mpeg25 == ref->mpeg25 && slot == ref->rate_slot;
}

int find_header(const decoder_state* mp, int start, int layer, const frame_header* ref)
{
    if (start < 0)
        start = 0;
    uint32_t window = 0;
    int filled = 0;  // bytes in the window
    int seen = 0;    // unread bytes ahead of the current chunk
    for (const input_chunk* c = mp->oldest; c; c = c->next) {
        const int avail = c->size - c->pos;
        // Chunks wholly before `start` are stepped over without looking at their bytes.
        if (seen + avail <= start) {
            seen += avail;
            continue;
        }
        const int first = start > seen ? start - seen : 0;
        for (int k = first; k < avail; k++) {
            const int at = seen + k;  // offset of this byte from the next unread one
            if (at >= mp->bytes_buffered)
                return -1;
            // The window carries over from chunk to chunk, so a header split between two is still
            // found.
            window = (window << 8) | c->data[c->pos + k];
            // From start 5, bytes 5 to 8 fill the window; at is then 8 and the result 5.
            if (++filled < 4)
                continue;
            if (head_check(window, layer) && (ref == nullptr || same_format(window, ref)))
                return at - 3;
        }
        seen += avail;
    }
    return -1;
}

// Consumes nothing; the result is a distance still to be skipped.
int sync_buffer(decoder_state* mp, int match)
{
    return find_header(mp, 0, mp->header.layer, match ? &mp->header : nullptr);
}
