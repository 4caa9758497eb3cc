#!/usr/bin/env python3
"""Robustness campaign for the mupa program (not run by CI).

Feeds damaged MP3, WAVE, AIFF and raw inputs and odd options to a sanitizer build of
mupa and lists every run that crashed, hung, drew a sanitizer report, changed its input
or ended with an unexpected status.

    tools/robust_campaign.py --mupa build-robust-asan/frontend/mupa [--work DIR]
        [--shared ../shared] [--seed N] [--only mp3|pcm|opts] [--jobs N]

A build with -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g -fsanitize=float-cast-overflow" added to the
sanitizer build also reports float-to-integer conversions out of range, which
-fsanitize=undefined leaves out.
"""
import argparse
import concurrent.futures as cf
import hashlib
import math
import os
import random
import struct
import subprocess
import sys

TIMEOUT = 20


def sha(path):
    try:
        with open(path, 'rb') as f:
            return hashlib.sha1(f.read()).hexdigest()
    except OSError:
        return None


class Runner:
    def __init__(self, mupa, work):
        self.mupa = mupa
        self.work = work
        self.findings = []
        self.count = 0

    def run(self, name, args, inputs=(), ok_status=(0, 1), stdin=None, check_out=None):
        """Runs mupa with args; inputs are paths that must stay unchanged."""
        before = {p: sha(p) for p in inputs}
        env = dict(os.environ)
        env.setdefault('ASAN_OPTIONS', 'detect_leaks=1:abort_on_error=0')
        env.setdefault('UBSAN_OPTIONS', 'print_stacktrace=1')
        try:
            p = subprocess.run([self.mupa] + args, stdin=stdin or subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=TIMEOUT, env=env, cwd=self.work)
            rc, err = p.returncode, p.stderr.decode('latin1')
        except subprocess.TimeoutExpired:
            rc, err = 'hang', ''
        self.count += 1
        problem = None
        if rc == 'hang':
            problem = 'HANG'
        elif 'Sanitizer' in err or 'runtime error' in err:
            problem = 'SANITIZER'
        elif rc < 0:
            problem = 'SIGNAL %d' % -rc
        elif rc not in ok_status:
            problem = 'STATUS %d' % rc
        else:
            for pth, h in before.items():
                if sha(pth) != h:
                    problem = 'INPUT CHANGED ' + pth
        if problem is None and check_out is not None:
            problem = check_out(rc, err)
        if problem:
            tail = '\n'.join(err.strip().splitlines()[-12:])
            self.findings.append((name, problem, args, tail))
        return rc, err


def sine_wave(rate, ch, secs, bits=16, seed=1):
    n = int(rate * secs)
    r = random.Random(seed)
    out = bytearray()
    for i in range(n):
        for c in range(ch):
            v = 0.35 * math.sin(2 * math.pi * (440 + 220 * c) * i / rate) + r.uniform(-0.05, 0.05)
            if bits == 8:
                out.append(int(128 + v * 127) & 0xff)
            elif bits == 16:
                out += struct.pack('<h', int(v * 32767))
            elif bits == 24:
                out += struct.pack('<i', int(v * 8388607))[:3]
            else:
                out += struct.pack('<i', int(v * 2147483647))
    return bytes(out)


def wave_file(rate, ch, bits, data, data_len=None, riff_len=None, fmt_len=16, extra=b''):
    fmt = struct.pack('<HHIIHH', 1, ch, rate, (rate * ch * bits // 8) & 0xffffffff, ch * bits // 8, bits)
    fmt += b'\0' * (fmt_len - 16)
    body = b'WAVE' + b'fmt ' + struct.pack('<I', fmt_len) + fmt + extra
    body += b'data' + struct.pack('<I', len(data) if data_len is None else data_len) + data
    return b'RIFF' + struct.pack('<I', len(body) if riff_len is None else riff_len) + body


def ieee80(x):
    if x <= 0:
        return b'\0' * 10
    e = int(math.floor(math.log2(x)))
    m = int(x / 2 ** e * 2 ** 63)
    return struct.pack('>HQ', e + 16383, m & 0xffffffffffffffff)


def aiff_file(rate, ch, data_be, frames=None, ssnd_len=None, comm_len=18, rate_bytes=None):
    nfr = len(data_be) // (2 * ch) if frames is None else frames
    comm = struct.pack('>hIh', ch, nfr & 0xffffffff, 16) + (rate_bytes or ieee80(rate))
    comm += b'\0' * min(max(comm_len - 18, 0), 64)  # the length field may claim more
    ssnd = struct.pack('>II', 0, 0) + data_be
    body = b'AIFF' + b'COMM' + struct.pack('>I', comm_len) + comm
    body += b'SSND' + struct.pack('>I', len(ssnd) if ssnd_len is None else ssnd_len) + ssnd
    return b'FORM' + struct.pack('>I', len(body)) + body


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)
    return path


def mp3_cases(run, work, shared, rnd, pool):
    src = os.path.join(work, 'src')
    os.makedirs(src, exist_ok=True)
    # Streams of our own encoder.
    write(os.path.join(src, 's44.wav'), wave_file(44100, 2, 16, sine_wave(44100, 2, 0.5)))
    write(os.path.join(src, 'm16.wav'), wave_file(16000, 1, 16, sine_wave(16000, 1, 0.6)))
    write(os.path.join(src, 's8.wav'), wave_file(8000, 2, 16, sine_wave(8000, 2, 0.8)))
    encs = {
        'cbr': ['s44.wav'], 'vbr': ['-V', '2', 's44.wav'], 'vbrnew': ['--vbr-new', 's44.wav'],
        'free': ['--freeformat', '-b', '256', 's44.wav'], 'crc16': ['-p', 'm16.wav'],
        'v25': ['-V', '5', 's8.wav'], 'abrid3': ['--abr', '90', '--add-id3v2', '--tt', 'x', 's44.wav'],
        'mono': ['-m', 'm', '-b', '64', 's44.wav'],
    }
    streams = {}
    for k, a in encs.items():
        out = os.path.join(src, k + '.mp3')
        subprocess.run([run.mupa, '-S', '--quiet'] + [os.path.join(src, x) if x.endswith('.wav') else x for x in a] + [out], check=True)
        streams[k] = open(out, 'rb').read()
    conf = os.path.join(shared, 'conformance')
    if os.path.isdir(conf):
        for f in sorted(os.listdir(conf)):
            if f.endswith('.bit'):
                data = open(os.path.join(conf, f), 'rb').read()
                streams[f[:-4]] = data[:12000]
    cases = []
    for k, s in streams.items():
        n = len(s)
        for cut in sorted(set([0, 1, 2, 3, 4, 5, 10, 36, 100, 417, 418, 419] + [rnd.randrange(n) for _ in range(6)])):
            if cut < n:
                cases.append(('%s_trunc%d' % (k, cut), s[:cut]))
        for i in range(8):
            b = bytearray(s)
            for _ in range(1 + rnd.randrange(20)):
                b[rnd.randrange(n)] ^= 1 << rnd.randrange(8)
            cases.append(('%s_flip%d' % (k, i), bytes(b)))
        for i in range(4):
            b = bytearray(s)
            for _ in range(1 + rnd.randrange(40)):
                b[rnd.randrange(n)] = rnd.randrange(256)
            cases.append(('%s_junkbytes%d' % (k, i), bytes(b)))
        for i in range(4):
            pos = rnd.randrange(n)
            junk = bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 3000)))
            cases.append(('%s_splice%d' % (k, i), s[:pos] + junk + s[pos:]))
        # Sync words sprinkled in.
        b = bytearray(s)
        for _ in range(30):
            p = rnd.randrange(n - 4)
            b[p:p + 4] = bytes([0xff, rnd.choice([0xfb, 0xfa, 0xf3, 0xe3, 0xfd, 0xfc, 0xf5]), rnd.randrange(256), rnd.randrange(256)])
        cases.append(('%s_syncs' % k, bytes(b)))
        for sz in (0x7f7f7f7f, 0x00000000, 0x7f7f7f00, 0x00007f00, 0x01000000):
            tag = b'ID3\x03\x00\x00' + struct.pack('>I', sz)
            cases.append(('%s_id3_%x' % (k, sz), tag + s))
            cases.append(('%s_id3only_%x' % (k, sz), tag + s[:40]))
        # Xing/Info tag with absurd counts.
        for off in range(min(n, 2000)):
            if s[off:off + 4] in (b'Xing', b'Info'):
                for val in (0, 1, 0x7fffffff, 0xffffffff, 0x80000000):
                    b = bytearray(s)
                    b[off + 4:off + 8] = b'\0\0\0\x0f'
                    b[off + 8:off + 12] = struct.pack('>I', val)
                    b[off + 12:off + 16] = struct.pack('>I', val)
                    cases.append(('%s_xing%x' % (k, val), bytes(b)))
                    # Delay/padding fields of the encoder's extension.
                    b2 = bytearray(b)
                    e = off + 120 + 21
                    if e + 3 <= n:
                        b2[e:e + 3] = b'\xff\xff\xff'
                        cases.append(('%s_xingdelay%x' % (k, val), bytes(b2)))
                break
    for i in range(12):
        cases.append(('random%d' % i, bytes(rnd.randrange(256) for _ in range(rnd.choice([1, 10, 100, 1000, 5000])))))
    # A header alone, a stream of headers, free-format header without a second frame.
    for hdr in (b'\xff\xfb\x90\x64', b'\xff\xfb\x00\x64', b'\xff\xf3\x00\x00', b'\xff\xe3\x00\x00', b'\xff\xfd\x00\x00', b'\xff\xfe\x00\x00', b'\xff\xfc\x00\x00', b'\xff\xf5\x00\x00'):
        cases.append(('hdr_%s' % hdr.hex(), hdr))
        cases.append(('hdrs_%s' % hdr.hex(), hdr * 600))
        cases.append(('hdrz_%s' % hdr.hex(), (hdr + b'\0' * 400) * 20))
    d = os.path.join(work, 'mp3')
    os.makedirs(d, exist_ok=True)
    futs = []
    for name, data in cases:
        p = write(os.path.join(d, name + '.mp3'), data)
        futs.append(pool.submit(run.run, name + ' decode', ['--quiet', '--decode', p, p + '.wav'], [p]))
        futs.append(pool.submit(run.run, name + ' encode', ['--quiet', '--mp3input', p, p + '.re.mp3'], [p]))
        if name.startswith(('l1', 'l2')):
            lay = '--mp1input' if name.startswith('l1') else '--mp2input'
            futs.append(pool.submit(run.run, name + ' encode' + lay, ['--quiet', lay, p, p + '.re2.mp3'], [p]))
    for f in futs:
        f.result()


def pcm_cases(run, work, rnd, pool):
    d = os.path.join(work, 'pcm')
    os.makedirs(d, exist_ok=True)
    cases = []
    for bits in (8, 16, 24, 32):
        for ch in (1, 2):
            data = sine_wave(22050, ch, 0.2, bits)
            good = wave_file(22050, ch, bits, data)
            cases.append(('w%d_%d_good' % (bits, ch), good))
            cases.append(('w%d_%d_odd' % (bits, ch), good[:-1]))
            cases.append(('w%d_%d_empty' % (bits, ch), wave_file(22050, ch, bits, b'')))
            for dl in (0, 1, 3, 0x7fffffff, 0xffffffff, 0xfffffff0):
                cases.append(('w%d_%d_dlen%x' % (bits, ch, dl), wave_file(22050, ch, bits, data, data_len=dl)))
            for rl in (0, 4, 0xffffffff):
                cases.append(('w%d_%d_rlen%x' % (bits, ch, rl), wave_file(22050, ch, bits, data, riff_len=rl)))
    data = sine_wave(22050, 2, 0.1)
    good = wave_file(22050, 2, 16, data)
    for i in range(len(good[:60])):
        cases.append(('whdr_trunc%d' % i, good[:i]))
    for rate in (0, 1, 7, 100, 7999, 96000, 192000, 384000, 0x7fffffff, 0xffffffff):
        cases.append(('wrate%x' % rate, wave_file(rate, 2, 16, data)))
    for ch in (0, 3, 6, 65535):
        b = bytearray(good)
        b[22:24] = struct.pack('<H', ch)
        cases.append(('wch%d' % ch, bytes(b)))
    for bits in (0, 1, 4, 12, 20, 33, 64, 65535):
        b = bytearray(good)
        b[34:36] = struct.pack('<H', bits)
        cases.append(('wbits%d' % bits, bytes(b)))
    for ba in (0, 1, 3, 65535):
        b = bytearray(good)
        b[32:34] = struct.pack('<H', ba)
        cases.append(('wblockalign%d' % ba, bytes(b)))
    for fl in (0, 2, 15, 17, 18, 40, 0x7fffffff, 0xffffffff):
        b = bytearray(good)
        b[16:20] = struct.pack('<I', fl)
        cases.append(('wfmtlen%x' % fl, bytes(b)))
    for cl in (0, 1, 0x7fffffff, 0xfffffff0, 0xffffffff):
        extra = b'LIST' + struct.pack('<I', cl) + b'abc'
        cases.append(('wchunk%x' % cl, wave_file(22050, 2, 16, data, extra=extra)))
    for ft in (3, 0xfffe, 2, 0):
        b = bytearray(good)
        b[20:22] = struct.pack('<H', ft)
        cases.append(('wfmttag%x' % ft, bytes(b)))
    be = bytes(x for i in range(0, len(data), 2) for x in (data[i + 1], data[i]))
    ag = aiff_file(22050, 2, be)
    cases.append(('a_good', ag))
    for i in range(len(ag[:70])):
        cases.append(('ahdr_trunc%d' % i, ag[:i]))
    for rate in (0.0, 1.0, 1e-30, 1e30, 8000.0, 96000.0, 1e10):
        cases.append(('arate%g' % rate, aiff_file(rate, 2, be)))
    for rb in (b'\x7f\xff' + b'\xff' * 8, b'\xff\xff' + b'\0' * 8, b'\x40\x0e' + b'\0' * 8, b'\x00\x00\x80' + b'\0' * 7):
        cases.append(('araw%s' % rb[:3].hex(), aiff_file(0, 2, be, rate_bytes=rb)))
    for fr in (0, 1, 0x7fffffff, 0xffffffff):
        cases.append(('aframes%x' % fr, aiff_file(22050, 2, be, frames=fr)))
    for sl in (0, 4, 8, 9, 0x7fffffff, 0xffffffff):
        cases.append(('assnd%x' % sl, aiff_file(22050, 2, be, ssnd_len=sl)))
    for cl in (0, 17, 19, 0x7fffffff):
        cases.append(('acomm%x' % cl, aiff_file(22050, 2, be, comm_len=cl)))
    for ch in (0, 3, 65535):
        b = bytearray(ag)
        b[20:22] = struct.pack('>H', ch)
        cases.append(('ach%d' % ch, bytes(b)))
    for bits in (0, 8, 24, 33, 65535):
        b = bytearray(ag)
        b[26:28] = struct.pack('>H', bits)
        cases.append(('abits%d' % bits, bytes(b)))
    for n in range(0, 65):
        cases.append(('tiny%d' % n, bytes(rnd.randrange(256) for _ in range(n))))
        cases.append(('tinyriff%d' % n, (b'RIFF\x24\0\0\0WAVEfmt ' + bytes(rnd.randrange(256) for _ in range(64)))[:n]))
        cases.append(('tinyform%d' % n, (b'FORM\x24\0\0\0AIFFCOMM' + bytes(rnd.randrange(256) for _ in range(64)))[:n]))
    for i in range(8):
        b = bytearray(good)
        for _ in range(1 + rnd.randrange(6)):
            b[rnd.randrange(44)] = rnd.randrange(256)
        cases.append(('whdrrand%d' % i, bytes(b)))
        b = bytearray(ag)
        for _ in range(1 + rnd.randrange(6)):
            b[rnd.randrange(54)] = rnd.randrange(256)
        cases.append(('ahdrrand%d' % i, bytes(b)))
    futs = []
    for name, data in cases:
        p = write(os.path.join(d, name + '.wav'), data)
        futs.append(pool.submit(run.run, name, ['--quiet', p, p + '.mp3'], [p]))
    # Raw input with odd widths and rates.
    raw = write(os.path.join(d, 'raw.pcm'), sine_wave(22050, 2, 0.2))
    for a in (['-s', '22.05'], ['-s', '0'], ['-s', '-1'], ['-s', '1e9'], ['-s', 'nan'], ['-s', '0.001'],
              ['--bitwidth', '8'], ['--bitwidth', '24'], ['--bitwidth', '32'], ['--bitwidth', '0'],
              ['--bitwidth', '7'], ['--bitwidth', '64'], ['--bitwidth', '-8'], ['-x'], ['-x', '--bitwidth', '24'],
              ['-m', 'm', '--bitwidth', '24'], ['-a']):
        # A rate the library refuses ends with -1.
        futs.append(pool.submit(run.run, 'raw ' + ' '.join(a), ['--quiet', '-r'] + a + [raw, raw + '.mp3'], [raw],
                                ok_status=(0, 1, 255)))
    for n in (0, 1, 2, 3, 5, 7, 63):
        p = write(os.path.join(d, 'rawtiny%d.pcm' % n), bytes(range(n)))
        for bw in ('8', '16', '24', '32'):
            futs.append(pool.submit(run.run, 'rawtiny%d bw%s' % (n, bw), ['--quiet', '-r', '--bitwidth', bw, p, p + bw + '.mp3'], [p]))
    for f in futs:
        f.result()


def opt_cases(run, work, pool):
    d = os.path.join(work, 'opts')
    os.makedirs(d, exist_ok=True)
    wav = write(os.path.join(d, 'in.wav'), wave_file(44100, 2, 16, sine_wave(44100, 2, 0.3)))
    absurd = ['0', '-1', '-2147483649', '2147483648', '99999999999999999999', '1e308', '-1e308',
              'nan', 'inf', '', 'abc', '3.5', '0x10', '1e-320']
    numeric = ['-b', '-B', '-V', '-q', '--abr', '--comp', '--scale', '--scale-l', '--scale-r',
               '--resample', '--lowpass', '--lowpass-width', '--highpass', '--highpass-width',
               '--athtype', '--athlower', '--athaa-type', '--athaa-loudapprox', '--athaa-sensitivity',
               '--cwlimit', '--ybmsfix', '--interch', '--substep', '--yb-bass', '--yb-alto',
               '--yb-treble', '--yb-sfb21', '-X', '--disptime', '--priority', '--preset', '--ty',
               '--tn', '--tg', '-s', '--bitwidth', '--decode-mp3delay', '-e', '-m']
    futs = []
    for o in numeric:
        for v in absurd:
            out = os.path.join(d, 'o%d.mp3' % len(futs))
            futs.append(pool.submit(run.run, 'opt %s %r' % (o, v), ['--quiet', o, v, wav, out], [wav],
                                    ok_status=(0, 1, 255)))
    long = 'x' * 5000
    for a in (['--tt', long], ['--ta', long, '--tl', long, '--tc', long], ['--tg', long], ['--tt', ''],
              ['--tg', ''], ['--add-id3v2', '--tt', long], ['--preset', long], [long], ['-' + long],
              ['--' + long], ['--nogapout', long, '--nogap', wav], ['--tt', '\xe9' * 3000]):
        out = os.path.join(d, 'o%d.mp3' % len(futs))
        futs.append(pool.submit(run.run, 'long %s' % a[0][:20], ['--quiet'] + a + [wav, out], [wav],
                                ok_status=(0, 1, 255)))
    for f in futs:
        f.result()
    # The output the same as the input, through other paths and links.
    import shutil
    sub = os.path.join(d, 'sub')
    os.makedirs(sub, exist_ok=True)
    same = [('same', wav), ('dotpath', os.path.join(d, '.', 'in.wav')),
            ('dotdot', os.path.join(sub, '..', 'in.wav'))]
    hl = os.path.join(d, 'hard.wav')
    sl = os.path.join(d, 'soft.wav')
    for p in (hl, sl):
        if os.path.lexists(p):
            os.remove(p)
    os.link(wav, hl)
    os.symlink(wav, sl)
    same += [('hardlink', hl), ('symlink', sl)]
    for name, outp in same:
        run.run('same-file ' + name, ['--quiet', wav, outp], [wav], ok_status=(255,))
        run.run('same-file decode ' + name, ['--quiet', '--decode', wav, outp], [wav], ok_status=(1, 255))
    mp3 = os.path.join(d, 'in.mp3')
    subprocess.run([run.mupa, '--quiet', wav, mp3], check=True)
    mhl = os.path.join(d, 'mhard.mp3')
    if os.path.lexists(mhl):
        os.remove(mhl)
    os.link(mp3, mhl)
    run.run('same-file decode mp3 hardlink', ['--quiet', '--decode', mp3, mhl], [mp3], ok_status=(255,))
    run.run('same-file reencode mp3 hardlink', ['--quiet', mp3, mhl], [mp3], ok_status=(255,))
    run.run('nogap same', ['--quiet', '--nogapout', d, '--nogap', mp3], [mp3], ok_status=(0, 1, 255))
    run.run('missing dir', ['--quiet', wav, os.path.join(d, 'nodir', 'x', 'o.mp3')], [wav], ok_status=(255,))
    run.run('missing dir decode', ['--quiet', '--decode', mp3, os.path.join(d, 'nodir', 'o.wav')], [mp3], ok_status=(255,))
    run.run('nogapout missing', ['--quiet', '--nogapout', os.path.join(d, 'nodir'), '--nogap', wav, hl], [wav, hl], ok_status=(255,))
    run.run('dev full', ['--quiet', wav, '/dev/full'], [wav], ok_status=(1,))
    run.run('dev full decode', ['--quiet', '--decode', mp3, '/dev/full'], [mp3], ok_status=(1,))
    run.run('dev full decode raw', ['--quiet', '--decode', '-t', mp3, '/dev/full'], [mp3], ok_status=(1,))
    with open('/dev/full', 'wb') as full:
        pass
    run.run('missing input', ['--quiet', os.path.join(d, 'none.wav'), os.path.join(d, 'x.mp3')], ok_status=(1,))
    run.run('dir input', ['--quiet', d, os.path.join(d, 'x.mp3')], ok_status=(1,))
    run.run('dir output', ['--quiet', wav, sub], [wav], ok_status=(255,))
    run.run('empty name input', ['--quiet', '', os.path.join(d, 'x.mp3')], ok_status=(1,))
    # An empty output name counts as none given: the output is named after the input.
    run.run('empty name output', ['--quiet', wav, ''], [wav], ok_status=(0,))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--mupa', required=True)
    ap.add_argument('--work', default='/tmp/robust/work')
    ap.add_argument('--shared', default=os.path.join(os.path.dirname(__file__), '..', '..', 'shared'))
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--only', default='')
    ap.add_argument('--jobs', type=int, default=8)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    run = Runner(os.path.abspath(a.mupa), a.work)
    rnd = random.Random(a.seed)
    with cf.ThreadPoolExecutor(a.jobs) as pool:
        if a.only in ('', 'mp3'):
            mp3_cases(run, a.work, a.shared, rnd, pool)
        if a.only in ('', 'pcm'):
            pcm_cases(run, a.work, rnd, pool)
        if a.only in ('', 'opts'):
            opt_cases(run, a.work, pool)
    for name, problem, args, tail in run.findings:
        print('== %s: %s\n   mupa %s\n%s' % (problem, name, ' '.join(repr(x) for x in args), tail))
    print('%d runs, %d findings' % (run.count, len(run.findings)))
    return 1 if run.findings else 0


if __name__ == '__main__':
    sys.exit(main())
