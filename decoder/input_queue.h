// Queue of input chunks in the decoder state: append, read, copy, peek, header search.
#ifndef MUPA_DECODER_INPUT_QUEUE_H
#define MUPA_DECODER_INPUT_QUEUE_H

#include <cstdint>

#include "decoder_state.h"

// Appends a private copy of n bytes; 0, or -1 when memory runs out (state unchanged).
int queue_append(decoder_state* mp, const unsigned char* buf, int n);
// Consumes one byte (the caller has checked bytes_buffered).
int read_byte(decoder_state* mp);
// Consumes n bytes into dest (n <= bytes_buffered).
void copy_mp(decoder_state* mp, int n, unsigned char* dest);
// Consumes n bytes without keeping them (n <= bytes_buffered).
void skip_bytes(decoder_state* mp, int n);
// Copies n unread bytes starting `offset` bytes ahead into dest without consuming;
// returns the number copied (fewer when the queue ends first).
int peek_bytes(const decoder_state* mp, int offset, unsigned char* dest, int n);
// Drops the oldest chunk.
void remove_buf(decoder_state* mp);
// Frees every chunk.
void free_queue(decoder_state* mp);
// Consumes four bytes into raw_header.
void read_head(decoder_state* mp);

// 1 when the header word has the version and sample rate of `ref`.
bool same_format(uint32_t head, const frame_header* ref);

// Offset from the next unread byte of the first acceptable header at or after `start`, or
// -1. `layer` restricts the layer (0 any); `ref`, when given, must agree in version and
// sample rate (the channel count may change between frames).
int find_header(const decoder_state* mp, int start, int layer, const frame_header* ref);
// The search of the state machine: the stream's layer; match 1 also the current header's
// version and sample rate.
int sync_buffer(decoder_state* mp, int match);

#endif
