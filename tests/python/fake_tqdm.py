"""A stand-in for tqdm that records what a progress display tells it, for the display tests."""

import sys
import types

import pytest


class Bar:
    """A stand-in for tqdm.tqdm that records what it is told."""
    made = []

    def __init__(self, total=None, desc=None, unit=None, **_):
        self.total, self.desc, self.unit = total, desc, unit
        self.updates, self.postfix, self.closed = [], [], False
        Bar.made.append(self)

    def update(self, n):
        self.updates.append(n)

    def set_postfix_str(self, s, refresh=True):
        self.postfix.append(s)

    def close(self):
        self.closed = True


class InterruptingBar(Bar):
    """A display whose update raises KeyboardInterrupt, as a signal handler raises it there."""

    def update(self, n):
        raise KeyboardInterrupt


class BrokenBar(Bar):
    """A display whose update fails otherwise (no terminal)."""

    def update(self, n):
        raise OSError("no terminal")


@pytest.fixture
def fake_tqdm(monkeypatch):
    Bar.made = []
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=Bar))
    return Bar
