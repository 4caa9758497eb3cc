#!/usr/bin/env python3
"""Checks that the encoder's folders depend one way: no circle of #include lines joins
two or more of its stage folders (analysis, quantization, bitstream, tags, settings,
driver). The headers at the top of encoder/ (the shared state and records) and the
shared tables are below every folder and not part of the check.

    check_include_layers.py [ENCODER_DIR]      (default: encoder/ beside tools/)
    check_include_layers.py --public-only PROGRAM_DIR LIBRARY_DIR...

Prints each circle with the include lines that close it and exits 1 when there is one.
With --public-only it checks instead that the files of PROGRAM_DIR include no header of the
LIBRARY_DIRs but the public ones (mupa.h, mupa_decode.h), and lists those that do.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_edges(root):
    edges = {}
    for dirpath, _, files in os.walk(root):
        folder = os.path.relpath(dirpath, root)
        if folder == '.':
            continue
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding='utf-8') as f:
                for target in INCLUDE.findall(f.read()):
                    to = os.path.dirname(target)
                    if to and to != folder and os.path.isfile(os.path.join(root, target)):
                        edges.setdefault((folder, to), []).append(
                            '%s includes %s' % (os.path.relpath(path, root), target))
    return edges


def circles(edges):
    """The strongly connected groups of more than one folder (Tarjan)."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


PUBLIC_HEADERS = ('mupa.h', 'mupa_decode.h')


def private_includes(program, libraries):
    """The include lines of the program's files that name a private header of a library."""
    private = set()
    for lib in libraries:
        for dirpath, _, files in os.walk(lib):
            for name in files:
                if name.endswith('.h') and name not in PUBLIC_HEADERS:
                    private.add(os.path.relpath(os.path.join(dirpath, name), lib))
    found = []
    for dirpath, _, files in os.walk(program):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding='utf-8') as f:
                for target in INCLUDE.findall(f.read()):
                    if target in private and not os.path.isfile(os.path.join(dirpath, target)):
                        found.append('%s includes %s' % (os.path.relpath(path, program), target))
    return found


def main():
    if len(sys.argv) > 2 and sys.argv[1] == '--public-only':
        found = private_includes(sys.argv[2], sys.argv[3:])
        for line in found:
            print(line)
        if not found:
            print('the program includes only the public headers of the library')
        return 1 if found else 0
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'encoder')
    edges = folder_edges(root)
    groups = circles(edges)
    for group in groups:
        print('circle of includes between ' + ', '.join(group) + ':')
        for (a, b), lines in sorted(edges.items()):
            if a in group and b in group:
                for line in lines:
                    print('    ' + line)
    if not groups:
        print('no circle of includes between the encoder folders (%d folder edges)' % len(edges))
    return 1 if groups else 0


if __name__ == '__main__':
    sys.exit(main())
