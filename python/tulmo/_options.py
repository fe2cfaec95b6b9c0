"""The words each option takes, checked before anything is read, written or changed: a misspelt word
raises ValueError naming the option, the word given and the valid words."""
from __future__ import annotations

from collections.abc import Iterable, Mapping

ON_BAD_LINES = ("error", "skip", "warn")
MODE = ("strict", "pad")
ENCODING = ("utf-8",)
ENCODING_ERRORS = ("strict", "replace", "ignore")
CAST_ERRORS = ("raise", "coerce", "report")
KEEP = ("first", "last", "none")
CASE = ("lower", "upper", "title")
DTYPE_NAMES = ("string", "int64", "float64", "bool")
FLOAT_FORMAT = ("shortest", "17g")


def check_word(option: str, word: object, valid: tuple[str, ...]) -> str:
    """The word itself when it is one of the valid words."""
    if isinstance(word, str) and word in valid:
        return word
    raise ValueError(f"{option}={word!r} is not one of {', '.join(repr(v) for v in valid)}")


def check_encoding(encoding: object) -> str:
    """Input is read as UTF-8: "utf-8" under any of the spellings Python accepts for it."""
    if isinstance(encoding, str) and encoding.lower().replace("_", "-") in ("utf-8", "utf8"):
        return "utf-8"
    return check_word("encoding", encoding, ENCODING)


def dtype_name(option: str, dtype: object) -> str:
    """A type name from a name or a DType member (tulmo.INT64 gives "int64")."""
    name = getattr(dtype, "name", None)
    if isinstance(name, str) and not isinstance(dtype, str):
        dtype = name.lower()
    return check_word(option, dtype, DTYPE_NAMES)


def dtype_mapping(option: str, mapping: Mapping[str, object] | None) -> dict[str, str] | None:
    """Column name to checked type name."""
    if mapping is None:
        return None
    if not isinstance(mapping, Mapping):
        raise TypeError(f"{option} must be a mapping of column names to type names, not {type(mapping).__name__}")
    return {column: dtype_name(f"{option}[{column!r}]", dtype) for column, dtype in mapping.items()}


def names(option: str, value: Iterable[str] | str | None) -> list[str] | None:
    """A list of column names; a single name counts as a list of one."""
    if value is None:
        return None
    if isinstance(value, str):
        return [value]
    return list(value)
