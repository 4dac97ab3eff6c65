"""Progress bars on standard error (tqdm, an optional dependency) for calls that take a while."""

from __future__ import annotations

import contextlib
import sys
from typing import Any, Iterator, Optional


class _NoBar:
    def update(self, count: int) -> None:
        pass

    def set_postfix_str(self, text: str) -> None:
        pass


def on_terminal() -> bool:
    return sys.stderr.isatty()


@contextlib.contextmanager
def progress_bar(total: int, progress: Optional[bool], chunk: int = 0, description: Optional[str] = None,
                 unit: str = "pt", leave: bool = False) -> Iterator[Any]:
    """A bar over `total` items when `progress` is True, or when it is None on a terminal for more than one chunk
    (drawn only once the work has taken a second); an object that ignores updates otherwise."""
    if progress is False or (progress is None and (total <= chunk or not on_terminal())):
        yield _NoBar()
        return
    try:
        from tqdm import tqdm
    except ImportError:
        if progress:
            raise ImportError("progress bars need tqdm: pip install tqdm (or vortan_module[cli])") from None
        yield _NoBar()
        return
    with tqdm(total=total, desc=description, unit=unit, unit_scale=total >= 1000, delay=0.0 if progress else 1.0,
              leave=leave, file=sys.stderr, dynamic_ncols=True) as bar:
        yield bar
