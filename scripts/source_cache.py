"""What a check read from each source file, kept in the build folder between its runs.

The build runs the name checks again whenever a source changes; with the cache they parse again
only the sources whose text changed since the last run, and a change to the check itself (its
tag) parses them all again.
"""
import hashlib
import os
import pickle


def digest(data):
    return hashlib.sha1(data).digest()


class SourceCache:
    def __init__(self, path, script):
        """A cache in the file `path` (none when it is empty) for the check in the file `script`."""
        with open(script, "rb") as f, open(__file__, "rb") as own:
            self.tag = digest(f.read() + own.read())
        self.path, self.entries, self.changed = path, {}, False
        if path:
            try:
                with open(path, "rb") as f:
                    saved_tag, entries = pickle.load(f)
                if saved_tag == self.tag:
                    self.entries = entries
            except (OSError, EOFError, pickle.UnpicklingError, ValueError, TypeError, AttributeError):
                pass

    def get(self, source, parse):
        """parse(text of source), or what it returned last time for the same text."""
        with open(source, "rb") as f:
            data = f.read()
        key = digest(data)
        entry = self.entries.get(str(source))
        if entry is not None and entry[0] == key:
            return entry[1]
        # (As a file opened for text reads it: newlines of every form become "\n".)
        value = parse(data.decode("utf-8", errors="replace").replace("\r\n", "\n").replace("\r", "\n"))
        self.entries[str(source)] = (key, value)
        self.changed = True
        return value

    def save(self):
        if not self.path or not self.changed:
            return
        part = f"{self.path}.{os.getpid()}"
        with open(part, "wb") as f:
            pickle.dump((self.tag, self.entries), f, protocol=pickle.HIGHEST_PROTOCOL)
        os.replace(part, self.path)
