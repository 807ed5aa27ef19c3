"""Scrapes a /metrics URL and reads it with the Prometheus client's own text parser.

Prints one line per family ("family <name> <type>") and per sample
("<sample>{<label>=<value>,...} <value>", labels sorted); exits 1 when the page cannot be fetched
or parsed, so a test sees the parser's verdict as well as the values.
"""
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    url = sys.argv[1]
    with urllib.request.urlopen(url, timeout=10) as answer:
        kind = answer.headers.get("Content-Type", "")
        text = answer.read().decode("utf-8")
    print("content-type " + kind)
    for family in text_string_to_metric_families(text):
        print("family %s %s" % (family.name, family.type))
        for s in family.samples:
            labels = ",".join("%s=%s" % (k, v) for k, v in sorted(s.labels.items()))
            print("%s{%s} %r" % (s.name, labels, float(s.value)))


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the test prints it
        print("scrape failed: %r" % (e,), file=sys.stderr)
        sys.exit(1)
