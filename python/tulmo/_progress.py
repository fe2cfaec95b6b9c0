"""Progress of long reads and writes: progress=True shows a bar (tqdm when it is installed, else a one-line
meter when stderr is a terminal), progress=callable gets (done, total), progress=False costs nothing."""
from __future__ import annotations

import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, Union

Report = Callable[[int, int], Any]
Progress = Union[bool, Report]


@contextmanager
def reporting(progress: Progress, unit: str, description: str) -> Iterator[Report | None]:
    """The callable that receives (done, total), or None when progress is off; a bar is closed at the end."""
    if progress is False or progress is None:
        yield None
    elif progress is True:
        bar = _tqdm_bar(unit, description) or _TerminalMeter(unit, description)
        try:
            yield bar.report
        finally:
            bar.close()
    elif callable(progress):
        yield progress
    else:
        raise TypeError(f"progress must be True, False or a callable taking (done, total), not {progress!r}")


class _TqdmBar:
    def __init__(self, tqdm: Any, unit: str, description: str) -> None:
        self._bar = tqdm(desc=description, unit=unit, unit_scale=unit == "B", total=None, leave=False)

    def report(self, done: int, total: int) -> None:
        if self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._bar.n)

    def close(self) -> None:
        self._bar.close()


def _tqdm_bar(unit: str, description: str) -> _TqdmBar | None:
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return _TqdmBar(tqdm, unit, description)


class _TerminalMeter:
    """One line on stderr, rewritten in place: percent and amounts. Silent when stderr is no terminal."""

    def __init__(self, unit: str, description: str) -> None:
        self._unit = unit
        self._description = description
        self._shown = False
        self._on_terminal = sys.stderr.isatty()

    def report(self, done: int, total: int) -> None:
        if not self._on_terminal:
            return
        share = f"{100 * done / total:5.1f} %" if total else ""
        sys.stderr.write(f"\r{self._description}: {share} {_amount(done, self._unit)} of {_amount(total, self._unit)}")
        sys.stderr.flush()
        self._shown = True

    def close(self) -> None:
        if self._shown:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _amount(count: int, unit: str) -> str:
    if unit != "B":
        return f"{count} {unit}"
    for scale, name in ((1 << 30, "GiB"), (1 << 20, "MiB"), (1 << 10, "KiB")):
        if count >= scale:
            return f"{count / scale:.1f} {name}"
    return f"{count} B"
