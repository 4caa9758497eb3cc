#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets.

usage: make_seeds.py OUTDIR [CONFORMANCE_DIR]

OUTDIR/decode_pieces, OUTDIR/read_input and OUTDIR/encode_settings receive small inputs in
each target's layout (see the comment at the top of each fuzz_*.cpp): WAVE, AIFF, AIFC and
raw files made here, our own encoder's short streams from tests/fuzz/seeds, and the
beginnings of the conformance streams when that folder is there (skipped, saying so,
when it is not).
"""
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
STREAM_BYTES = 6000  # enough for a few frames of every conformance stream


def tone(frames, channels, rate=44100, freq=440.0, scale=12000):
    """Interleaved 16-bit samples of a tone (a different pitch in the second channel)."""
    out = []
    for i in range(frames):
        for ch in range(channels):
            out.append(int(scale * math.sin(2 * math.pi * freq * (ch + 1) * i / rate)))
    return out


def pcm_bytes(samples, width, big_endian=False):
    data = bytearray()
    for s in samples:
        if width == 8:
            data.append(((s >> 8) + 128) & 0xFF)
        elif width == 16:
            data += struct.pack('>h' if big_endian else '<h', s)
        elif width == 24:
            v = (s << 8) & 0xFFFFFF
            b = v.to_bytes(3, 'big' if big_endian else 'little')
            data += b
        else:
            data += struct.pack('>i' if big_endian else '<i', s << 16)
    return bytes(data)


def chunk(kind, body, big_endian=False):
    head = kind + struct.pack('>I' if big_endian else '<I', len(body))
    return head + body + (b'\0' if len(body) & 1 else b'')


def wave(channels, width, rate, frames, extra=b''):
    data = pcm_bytes(tone(frames, channels, rate), width)
    fmt = struct.pack('<HHIIHH', 1, channels, rate, rate * channels * width // 8,
                      channels * width // 8, width)
    body = b'WAVE' + chunk(b'fmt ', fmt) + extra + chunk(b'data', data)
    return b'RIFF' + struct.pack('<I', len(body)) + body


def ieee_extended(value):
    """80-bit IEEE extended float, big-endian (AIFF sample rates)."""
    if value == 0:
        return b'\0' * 10
    exponent = int(math.floor(math.log2(value)))
    mantissa = int(value / 2.0 ** exponent * (1 << 63))
    return struct.pack('>HQ', exponent + 16383, mantissa)


def aiff(channels, rate, frames, compression=None):
    little = compression == b'sowt'
    data = pcm_bytes(tone(frames, channels, rate), 16, big_endian=not little)
    comm = struct.pack('>hIh', channels, frames, 16) + ieee_extended(rate)
    form = b'AIFF'
    if compression is not None:
        comm += compression + b'\x00'
        form = b'AIFC'
    body = form + chunk(b'COMM', comm, True) + chunk(b'SSND', struct.pack('>II', 0, 0) + data, True)
    return b'FORM' + struct.pack('>I', len(body)) + body


def own_streams():
    folder = os.path.join(HERE, 'seeds')
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), 'rb') as f:
            yield name, f.read()


def conformance_streams(folder):
    if not folder or not os.path.isdir(folder):
        print('make_seeds: no conformance streams at %s; skipping them' % folder)
        return
    for name in sorted(os.listdir(folder)):
        if name.endswith('.bit'):
            with open(os.path.join(folder, name), 'rb') as f:
                yield name[:-4], f.read(STREAM_BYTES)


def layer_of(stream):
    """Layer (1-3) of the first plausible header, 3 when none is found."""
    for i in range(len(stream) - 1):
        if stream[i] == 0xFF and (stream[i + 1] & 0xE0) == 0xE0 and (stream[i + 1] & 6):
            return 4 - ((stream[i + 1] >> 1) & 3)
    return 3


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    out = sys.argv[1]
    conformance = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, '..', '..', '..',
                                                                      'shared', 'conformance')
    streams = list(own_streams()) + list(conformance_streams(conformance))

    # Decoding interface: call pattern, piece sizes, stream.
    decode = os.path.join(out, 'decode_pieces')
    patterns = [bytes([0, 0]), bytes([1, 3, 0, 49, 200]), bytes([2, 2, 0x85, 6]),
                bytes([0x13, 1, 0x90]), bytes([0x0C, 4, 3, 0, 127, 255])]
    for name, data in streams:
        for k, head in enumerate(patterns):
            write(decode, '%s_%d' % (name, k), head + data)

    # Input reading: options, block length, file.
    read = os.path.join(out, 'read_input')
    files = {
        'wave16_stereo': (0, wave(2, 16, 44100, 1500)),
        'wave8_mono': (0, wave(1, 8, 8000, 700)),
        'wave24_stereo': (0x80, wave(2, 24, 48000, 600)),
        'wave32_mono': (0, wave(1, 32, 22050, 600)),
        'wave_extra_chunk': (0, wave(1, 16, 32000, 500, chunk(b'LIST', b'INFOabc'))),
        'aiff_stereo': (0, aiff(2, 44100, 1200)),
        'aiff_mono': (0x80, aiff(1, 11025, 800)),
        'aifc_sowt': (0, aiff(2, 48000, 700, b'sowt')),
        'aifc_none': (0, aiff(1, 16000, 700, b'NONE')),
        'raw16_stereo': (0x02 | 0x10 | 0x40, pcm_bytes(tone(900, 2), 16, True)),
        'raw8_mono': (0x02, pcm_bytes(tone(900, 1), 8)),
        'raw24_swapped': (0x02 | 0x08 | 0x20 | 0x40, pcm_bytes(tone(500, 2), 24)),
    }
    for name, (options, data) in files.items():
        write(read, name, bytes([options, 2]) + data)
    for name, data in streams:
        write(read, name + '_detect', bytes([0, 2]) + data[:STREAM_BYTES // 2])
        write(read, name + '_mpeg', bytes([2 + layer_of(data), 2]) + data[:STREAM_BYTES // 2])
    tag = b'ID3\x03\x00\x00\x00\x00\x00\x14' + b'\0' * 20
    name, data = streams[0]
    write(read, name + '_id3v2', bytes([5, 2]) + tag + data)

    # Encoder: 11 setting bytes, then samples.
    encode = os.path.join(out, 'encode_settings')
    settings = [
        # rate/ch/mode, out/vbr/free, bitrate, quality, flags, pad/emph/lowpass,
        # highpass/short/automs, vbr min/max, call/chunk/buffer, scale/preset, repeats
        ('cbr128_stereo', [0x17, 0xF0, 12, 0x25, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 1]),
        ('cbr_crc_tag', [0x17, 0xF0, 8, 0x25, 0x03, 0x02, 0x00, 0x00, 0x09, 0x00, 1]),
        ('mono_8k', [0x00, 0xF0, 1, 0x77, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 2]),
        ('vbr_old', [0x18, 0x10, 0, 0x45, 0x02, 0x00, 0x00, 0x00, 0x42, 0x00, 1]),
        ('vbr_new', [0x16, 0x40, 0, 0x25, 0x02, 0x00, 0x08, 0xE3, 0x02, 0x00, 1]),
        ('abr', [0x15, 0x30, 12, 0x55, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 1]),
        ('free_format', [0x17, 0x80, 14, 0x35, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 1]),
        ('resample_96k', [0x1E, 0x06, 8, 0x55, 0x00, 0x30, 0x02, 0x00, 0x05, 0x00, 1]),
        ('resample_up', [0x09, 0x08, 9, 0x55, 0x00, 0x00, 0x00, 0x00, 0x06, 0x03, 1]),
        ('preset_standard', [0x17, 0xF0, 0, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x00, 0x20, 1]),
        ('mono_of_stereo', [0x77, 0xF0, 6, 0x55, 0x10, 0x04, 0x18, 0x00, 0x18, 0x00, 1]),
        ('small_buffer', [0x17, 0xF0, 12, 0x55, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 1]),
        ('exact_buffer', [0x13, 0xF0, 3, 0x55, 0x04, 0x01, 0x20, 0x00, 0x48, 0x05, 1]),
        # 12 kHz stereo upsampled to 48 kHz at 320 kbit/s, 4096 samples a call, the buffer
        # exactly the promised bound: a call writes up to 14,400 bytes (a fixed bound of
        # 1.25 x samples + 7200 once made the target fail here on correct code).
        ('upsample_exact_buffer', [0x12, 0x79, 18, 0x55, 0x00, 0x00, 0x00, 0x00, 0x70, 0x01, 7]),
    ]
    stereo = pcm_bytes(tone(1200, 2), 16)
    mono = pcm_bytes(tone(1200, 1, freq=1000.0), 16)
    for name, head in settings:
        samples = stereo if head[0] & 0x10 else mono
        write(encode, name, bytes(head) + samples)
    print('make_seeds: seeds written to %s' % out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
