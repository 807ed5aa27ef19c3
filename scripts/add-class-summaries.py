#!/usr/bin/env python3
"""One-off helper: puts the summary lines of scripts/.summaries.txt ("file|class|text") above
the classes that have none, as a comment line, touching no other line."""
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else 'src'
done = missing = 0
entries = {}
for line in open('scripts/.summaries.txt', encoding='utf-8'):
    f, name, text = line.rstrip('\n').split('|', 2)
    entries.setdefault(f, []).append((name, text))
for f, items in entries.items():
    path = '%s/%s' % (root, f)
    try:
        lines = open(path, encoding='utf-8').read().split('\n')
    except FileNotFoundError:
        print('gone: %s' % path)
        continue
    for name, text in items:
        decl = re.compile(r'^(\s*)(?:class|struct)\s+(?:\w+\s+)?%s\b(?!\s*;)' % re.escape(name))
        for i, l in enumerate(lines):
            m = decl.match(l)
            if not m:
                continue
            at = i - 1 if i > 0 and lines[i - 1].lstrip().startswith('template') else i
            if at > 0 and lines[at - 1].lstrip().startswith('//'):
                break  # already has one
            lines.insert(at, '%s// %s' % (m.group(1), text))
            done += 1
            break
        else:
            missing += 1
            print('not found: %s %s' % (f, name))
    open(path, 'w', encoding='utf-8').write('\n'.join(lines))
print('%d summaries added, %d classes not found' % (done, missing))
