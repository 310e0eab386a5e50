"""Writes the fuzzer's seed corpus: small logs that reach every table, event
class and detail decoder, in both pointer widths.

Run from the repository root:  .venv/bin/python -m tests.fuzz.make_corpus
"""

from __future__ import annotations

import hashlib
import os

from tests.pml_writer import PmlWriter, sample_log

HERE = os.path.dirname(os.path.abspath(__file__))


def seed_writers():
    """(name, PmlWriter) pairs for the corpus."""
    for bits in (64, 32):
        yield f"sample{bits}", sample_log(is_64bit=bits == 64)
    # Payload builders of the detail decoders contribute their own seeds.
    for module in ("tests.pml_payloads_fs", "tests.pml_payloads_other"):
        try:
            mod = __import__(module, fromlist=["corpus_seeds"])
        except ImportError:
            continue
        for name, w in getattr(mod, "corpus_seeds", lambda: [])():
            yield name, w
    w = PmlWriter()
    w.add_process(1, process_name="x")
    yield "one_process_no_events", w


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name, w in seed_writers():
        data = w.build()
        digest = hashlib.sha1(data).hexdigest()[:12]
        with open(os.path.join(out, f"{name}-{digest}.pml"), "wb") as f:
            f.write(data)
    print(out)


if __name__ == "__main__":
    main()
