#!/usr/bin/env python3
"""Fails when one static library needs a name that another one defines: a check that a
component does not depend on another (the decoder on the encoder, for instance).

    check_library_needs.py USER.a PROVIDER.a

Prints the names USER.a leaves undefined that PROVIDER.a defines.
"""
import subprocess
import sys


def names(args, library):
    out = subprocess.run(['nm'] + args + [library], check=True, capture_output=True,
                         text=True).stdout
    found = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 2 and not line.endswith(':'):
            found.add(fields[-1])
    return found


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    user, provider = sys.argv[1], sys.argv[2]
    needed = names(['--undefined-only'], user) & names(['--defined-only', '-g'], provider)
    for name in sorted(needed):
        print('%s needs %s from %s' % (user, name, provider))
    if not needed:
        print('%s needs nothing from %s' % (user, provider))
    return 1 if needed else 0


if __name__ == '__main__':
    sys.exit(main())
