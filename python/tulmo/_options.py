"""The words each option takes, checked before anything is read, written or changed: a misspelt word
raises ValueError naming the option, the word given and the valid words."""
from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Literal, TypeVar, get_args

Word = TypeVar("Word", bound=str)

OnBadLines = Literal["error", "skip", "warn"]
Mode = Literal["strict", "pad"]
Encoding = Literal["utf-8"]
EncodingErrors = Literal["strict", "replace", "ignore"]
CastErrors = Literal["raise", "coerce", "report"]
Keep = Literal["first", "last", "none"]
Case = Literal["lower", "upper", "title"]
DTypeName = Literal["string", "int64", "float64", "bool"]
FloatFormat = Literal["shortest", "17g"]

ON_BAD_LINES = get_args(OnBadLines)
MODE = get_args(Mode)
ENCODING = get_args(Encoding)
ENCODING_ERRORS = get_args(EncodingErrors)
CAST_ERRORS = get_args(CastErrors)
KEEP = get_args(Keep)
CASE = get_args(Case)
DTYPE_NAMES = get_args(DTypeName)
FLOAT_FORMAT = get_args(FloatFormat)


def check_word(option: str, word: object, valid: tuple[Word, ...]) -> Word:
    """The word itself when it is one of the valid words."""
    for candidate in valid:
        if isinstance(word, str) and word == candidate:
            return candidate
    raise ValueError(f"{option}={word!r} is not one of {', '.join(repr(v) for v in valid)}")


def check_encoding(encoding: object) -> Encoding:
    """Input is read as UTF-8: "utf-8" under any of the spellings Python accepts for it."""
    if isinstance(encoding, str) and encoding.lower().replace("_", "-") in ("utf-8", "utf8"):
        return "utf-8"
    return check_word("encoding", encoding, ENCODING)


def dtype_name(option: str, dtype: object) -> DTypeName:
    """A type name from a name or a DType member (tulmo.INT64 gives "int64")."""
    name = getattr(dtype, "name", None)
    if isinstance(name, str) and not isinstance(dtype, str):
        dtype = name.lower()
    return check_word(option, dtype, DTYPE_NAMES)


def dtype_mapping(option: str, mapping: Mapping[str, object]) -> dict[str, str]:
    """Column name to checked type name."""
    if not isinstance(mapping, Mapping):
        raise TypeError(f"{option} must be a mapping of column names to type names, not {type(mapping).__name__}")
    return {column: dtype_name(f"{option}[{column!r}]", dtype) for column, dtype in mapping.items()}


def names(value: Iterable[str] | str) -> list[str]:
    """A list of column names; a single name counts as a list of one."""
    return [value] if isinstance(value, str) else list(value)


def subset(value: Iterable[str] | str | None) -> list[str] | None:
    """The columns a transform works on: names, or None for its default."""
    return None if value is None else names(value)
