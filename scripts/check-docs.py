#!/usr/bin/env python3
"""After Doxygen (make docs): fails when Doxygen warned (broken references or markup) or when a
public class or struct has no summary. Usage: check-docs.py BUILD_DOCS_DIR"""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'build/docs'
    failed = False
    with open(os.path.join(out, 'warnings.log'), encoding='utf-8', errors='replace') as f:
        warnings = f.read().strip()
    if warnings:
        print(warnings)
        print('docs: Doxygen warned (above)')
        failed = True
    missing = []
    for name in glob.glob(os.path.join(out, 'xml', 'class*.xml')) + glob.glob(os.path.join(out, 'xml', 'struct*.xml')):
        for c in ET.parse(name).getroot().iter('compounddef'):
            if c.get('prot') not in (None, 'public'):
                continue
            text = ''.join(c.find('briefdescription').itertext()) + ''.join(c.find('detaileddescription').itertext())
            if not text.strip():
                loc = c.find('location')
                missing.append('%s:%s: %s' % (loc.get('file'), loc.get('line'), c.find('compoundname').text))
    for m in sorted(missing):
        print(m)
    if missing:
        print('docs: %d public classes without a summary (a comment line right above the class)' % len(missing))
        failed = True
    # A class page that only sends the reader elsewhere is no page: the notes go on the class.
    pointers = []
    for name in glob.glob(os.path.join(out, 'xml', 'class*.xml')):
        for c in ET.parse(name).getroot().iter('compounddef'):
            text = ''.join(c.find('briefdescription').itertext()) + ''.join(c.find('detaileddescription').itertext())
            if re.search(r'see the (top|start|head) of (this|the) (header|file)', text, re.I):
                pointers.append(c.find('compoundname').text)
    for p in sorted(pointers):
        print('docs: %s documents itself by pointing at its header; put the notes on the class' % p)
    failed = failed or bool(pointers)
    # Every build/docs path the documents name must be what make docs made.
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for doc in [os.path.join(top, 'README.md')] + glob.glob(os.path.join(top, 'docs', '*.md')):
        with open(doc, encoding='utf-8') as f:
            for path in sorted(set(re.findall(r'build/docs/[\w./-]*\w', f.read()))):
                if not os.path.exists(os.path.join(out, os.path.relpath(path, 'build/docs'))):
                    print('docs: %s names %s, which make docs does not make' % (os.path.relpath(doc, top), path))
                    failed = True
    if not failed:
        print('docs: %s/html/index.html' % out)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
