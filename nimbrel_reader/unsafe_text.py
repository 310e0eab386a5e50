"""The characters that must never reach a person's screen as they are.

Log texts are hostile. Some characters steer a terminal (C0 and C1 controls,
DEL), reorder or disguise what is shown (bidirectional overrides, marks and
isolates, the Arabic letter mark), break a line where none is (the Unicode
line and paragraph separators) or vanish from view (zero-width space and
joiners, word joiner and invisible operators, the byte-order mark, the soft
hyphen); unpaired surrogates cannot be encoded at all. Every place that shows
log texts to a person (the terminal outputs and the viewer) escapes the
characters listed here, from this one list.
"""

from __future__ import annotations

import re

__all__ = ["UNSAFE_BEYOND_C0", "UNSAFE_CHARACTERS", "UNSAFE_RANGES"]

#: Inclusive (first, last) code point ranges, C0 controls included.
UNSAFE_RANGES: tuple[tuple[int, int], ...] = (
    (0x00, 0x1F),  # C0 controls
    (0x7F, 0x9F),  # DEL and C1 controls
    (0xAD, 0xAD),  # soft hyphen
    (0x061C, 0x061C),  # Arabic letter mark
    (0x200B, 0x200F),  # zero-width space, non-joiner, joiner; left-to-right and right-to-left marks
    (0x2028, 0x2029),  # line and paragraph separators
    (0x202A, 0x202E),  # bidirectional embeddings and overrides
    (0x2060, 0x2064),  # word joiner and invisible operators
    (0x2066, 0x2069),  # bidirectional isolates
    (0xFEFF, 0xFEFF),  # zero-width no-break space (byte-order mark)
    (0xD800, 0xDFFF),  # surrogates: UTF-8 cannot hold them
)


def _char_class(ranges: tuple[tuple[int, int], ...]) -> str:
    return "".join(re.escape(chr(a)) if a == b else f"{re.escape(chr(a))}-{re.escape(chr(b))}" for a, b in ranges)


#: A regular-expression character class (without brackets) of every unsafe character.
UNSAFE_CHARACTERS: str = _char_class(UNSAFE_RANGES)
#: The same less the C0 controls, which JSON escapes by itself.
UNSAFE_BEYOND_C0: str = _char_class(UNSAFE_RANGES[1:])
