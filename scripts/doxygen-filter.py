#!/usr/bin/env python3
"""Doxygen input filter: the headers document themselves with plain // comments, as the code
base writes them; this turns them into documentation comments as Doxygen reads the file.

- the comment block that opens a header becomes the file's documentation (@file);
- a block of // lines directly above a declaration becomes that declaration's documentation;
- a trailing "// text" after a member or enumerator ("int x;  // ms") documents that member;
- separator lines (// ----) stay plain comments;
- characters Doxygen would read as commands or HTML (\\ @ < > & # %) are escaped outside code
  spans, so comment text shows as written.
Markdown files pass unchanged.
"""
import re
import sys

ESCAPE = re.compile(r'([\\@<>&#%$])')
TRAILING = re.compile(r'^(\s*[^/\s].*?[;,])(\s+)//\s?(.*)$')
COMMENT = re.compile(r'^(\s*)//(?!/)\s?(.*)$')
SEPARATOR = re.compile(r'^[-=_*~]{3,}[-=_*~\s]*$')


def escape(text):
    parts = text.split('`')
    for i in range(0, len(parts), 2):  # outside `code spans`
        parts[i] = ESCAPE.sub(r'\\\1', parts[i])
    return '`'.join(parts) if len(parts) % 2 == 1 else ESCAPE.sub(r'\\\1', text)


def doc_line(line):
    indent, text = COMMENT.match(line).groups()
    return '%s/// %s' % (indent, escape(text)) if text else indent + '///'


def trailing_doc(line):
    t = TRAILING.match(line)
    if not t:
        return line
    code, space, text = t.groups()
    if code.count('"') % 2 or SEPARATOR.match(text):
        return line
    return '%s%s///< %s' % (code, space, escape(text))


def filter_header(lines):
    out = []
    seen_code = False
    i = 0
    while i < len(lines):
        if not COMMENT.match(lines[i]):
            if lines[i].strip():
                seen_code = True
            out.append(trailing_doc(lines[i]))
            i += 1
            continue
        j = i
        while j < len(lines) and COMMENT.match(lines[j]):
            j += 1
        block = lines[i:j]
        texts = [COMMENT.match(l).group(2) for l in block]
        following = lines[j].strip() if j < len(lines) else ''
        if all(t and SEPARATOR.match(t) for t in texts):
            out.extend(block)  # a separator
        elif not seen_code:
            out.append('/// @file')
            out.extend(doc_line(l) for l in block)
        elif following and not following.startswith(('#', '}')):
            out.extend(doc_line(l) for l in block)
        else:
            out.extend(block)  # a remark on a section, not on one declaration
        i = j
    return out


def main():
    name = sys.argv[1]
    with open(name, encoding='utf-8', errors='replace') as f:
        text = f.read()
    if not name.endswith('.h'):
        sys.stdout.write(text)
        return
    sys.stdout.write('\n'.join(filter_header(text.split('\n'))))


if __name__ == '__main__':
    main()
