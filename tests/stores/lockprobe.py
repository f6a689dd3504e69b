"""Reading how others hold a lock file, without waiting."""
import fcntl
import os


def lock_state(path):
    """How the lock file at `path` is held by others: "free", "shared" or "exclusive"."""
    fd = os.open(str(path), os.O_RDWR | os.O_CREAT)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            try:
                fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            except BlockingIOError:
                return "exclusive"
            fcntl.flock(fd, fcntl.LOCK_UN)
            return "shared"
        fcntl.flock(fd, fcntl.LOCK_UN)
        return "free"
    finally:
        os.close(fd)
