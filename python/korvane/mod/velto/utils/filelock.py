"""File locks between processes and threads, on ``fcntl.flock``.

``FileLock(path, share=False)`` is made untaken; used as a context, entering
takes the lock (shared when ``share`` is true, exclusive otherwise) and
leaving releases it, letting any error raised inside pass. Taking the lock
waits until it is granted. Each lock holds a file descriptor of its own, so
two locks on one file exclude each other between threads of one process as
well as between processes. The lock file and its parent directory are created
when missing; the file is never removed.
"""
import errno
import fcntl
import os

__all__ = ["FileLock"]


class FileLock(object):
    """An advisory lock on the file ``path``; shared when ``share`` is true."""

    def __init__(self, path, share=False):
        self.path = os.fspath(path)
        self.share = bool(share)
        self._fd = None

    @property
    def locked(self):
        """True while this lock is held."""
        return self._fd is not None

    def acquire(self):
        """Take the lock, waiting until it is granted."""
        if self._fd is not None:
            raise RuntimeError("lock on %r is already held" % (self.path,))
        parent = os.path.dirname(self.path)
        if parent:
            try:
                os.makedirs(parent)
            except OSError as exc:
                if exc.errno != errno.EEXIST or not os.path.isdir(parent):
                    raise
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH if self.share else fcntl.LOCK_EX)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        return self

    def release(self):
        """Give the lock back; nothing happens when it is not held."""
        fd, self._fd = self._fd, None
        if fd is None:
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_UN)
        finally:
            os.close(fd)

    def __enter__(self):
        return self.acquire()

    def __exit__(self, exc_type, exc_value, traceback):
        self.release()
        return False

    def __del__(self):
        try:
            self.release()
        except Exception:
            pass

    def __repr__(self):
        return "%s(%r, share=%r)" % (type(self).__name__, self.path, self.share)
