"""The words each option takes, checked before anything is read, written or changed: a misspelt word
raises ValueError naming the option, the word given and the valid words."""
from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Literal, TypeVar, get_args

Word = TypeVar("Word", bound=str)

OnBadLines = Literal["error", "skip", "warn"]
Mode = Literal["strict", "pad"]
Encoding = Literal["utf-8", "utf-8-sig", "latin-1", "iso-8859-1", "cp1252", "windows-1252", "utf-16", "utf-16-le",
                   "utf-16-be", "utf-32", "utf-32-le", "utf-32-be", "auto"]
HeaderNames = Literal["strict", "dedupe"]
Compression = Literal["infer", "none", "gzip", "zstd", "bz2", "xz"]
EncodingErrors = Literal["strict", "replace", "ignore"]
CastErrors = Literal["raise", "coerce", "report"]
Keep = Literal["first", "last", "none"]
Case = Literal["lower", "upper", "title"]
DTypeName = Literal["string", "int64", "float64", "bool"]
FloatFormat = Literal["shortest", "17g"]

ON_BAD_LINES = get_args(OnBadLines)
MODE = get_args(Mode)
ENCODING = get_args(Encoding)
HEADER_NAMES = get_args(HeaderNames)
COMPRESSION = get_args(Compression)
# Compression of a written file by its name's ending.
COMPRESSION_SUFFIXES = {".gz": "gzip", ".zst": "zstd", ".bz2": "bz2", ".xz": "xz"}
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
    """An encoding word, in any case and with "_" for "-" ("utf8", "latin1", "utf16", "utf-16le" too)."""
    if isinstance(encoding, str):
        word = encoding.lower().replace("_", "-")
        word = {"utf8": "utf-8", "latin1": "latin-1", "utf-16le": "utf-16-le", "utf-16be": "utf-16-be",
                "utf-32le": "utf-32-le", "utf-32be": "utf-32-be", "utf8-sig": "utf-8-sig", "utf16": "utf-16",
                "utf32": "utf-32", "iso8859-1": "iso-8859-1", "l1": "latin-1"}.get(word, word)
        if word in ENCODING:
            return word  # type: ignore[return-value]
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
