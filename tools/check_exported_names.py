#!/usr/bin/env python3
"""The names the library's public headers declare, and a check of what the built
libraries export against them.

    check_exported_names.py --write-version-script OUT HEADER...
        writes the linker version script that exports the declared names only
    check_exported_names.py [--shared LIB.so] [--static LIB.a] HEADER...
        lists the global names each library defines and fails, naming them, when they
        differ from the declared ones

A declared name is one marked MUPA_EXPORT: the function or the object it declares.
The static library may also hold weak instances of the C++ runtime's templates
(std::vector members and the like): they are shared by name with every C++ program
that instantiates the same template, identical by rule, and are listed, not refused.
"""
import argparse
import re
import subprocess
import sys


def declared_names(headers):
    names = set()
    for path in headers:
        with open(path, encoding='utf-8') as f:
            text = f.read()
        text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
        text = re.sub(r'//[^\n]*', ' ', text)
        text = re.sub(r'^\s*#[^\n]*', ' ', text, flags=re.M)
        for decl in re.findall(r'\bMUPA_EXPORT\b([^;]*);', text):
            match = re.match(r'[^(\[]*?\b(\w+)\s*[(\[]', decl, flags=re.S)
            if match is None:
                sys.exit('cannot read the declaration: MUPA_EXPORT' + decl)
            names.add(match.group(1))
    if not names:
        sys.exit('no MUPA_EXPORT declarations in ' + ' '.join(headers))
    return names


STD_TEMPLATE_INSTANCE = re.compile(r'^_Z+N?K?St')


def defined_globals(nm_args, library):
    """The global names the library defines, and its weak instances of std templates."""
    out = subprocess.run(['nm', '--defined-only'] + nm_args + [library], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    std_instances = set()
    for line in out.splitlines():
        fields = line.split()
        # "address type name"; archive member headers ("file.o:") and blanks have fewer.
        if len(fields) != 3:
            continue
        name = fields[2].split('@')[0]
        if fields[1] in 'WVu' and STD_TEMPLATE_INSTANCE.match(name):
            std_instances.add(name)
        else:
            names.add(name)
    return names, std_instances


def compare(kind, library, defined, declared):
    found, std_instances = defined
    for name in sorted(std_instances):
        print('%s %s: weak C++ runtime template instance %s' % (kind, library, name))
    extra = sorted(found - declared)
    missing = sorted(declared - found)
    for name in extra:
        print('%s %s: exports %s, which the headers do not declare' % (kind, library, name))
    for name in missing:
        print('%s %s: does not export %s, which the headers declare' % (kind, library, name))
    if not extra and not missing:
        print('%s %s: exports exactly the %d declared names' % (kind, library, len(declared)))
    return not extra and not missing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--write-version-script')
    parser.add_argument('--shared', action='append', default=[])
    parser.add_argument('--static', action='append', default=[])
    parser.add_argument('headers', nargs='+')
    args = parser.parse_args()
    declared = declared_names(args.headers)

    if args.write_version_script:
        with open(args.write_version_script, 'w', encoding='utf-8') as f:
            f.write('{\n  global:\n')
            for name in sorted(declared):
                f.write('    %s;\n' % name)
            f.write('  local:\n    *;\n};\n')
        return 0

    ok = True
    for library in args.shared:
        ok &= compare('shared', library, defined_globals(['-D'], library), declared)
    for library in args.static:
        ok &= compare('static', library, defined_globals(['-g'], library), declared)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
