import os
import threading
import time

import pytest

from korvane.mod.velto.utils.filelock import FileLock

from stores.lockprobe import lock_state


def test_untaken_until_entered_and_released_on_exit(tmp_path):
    path = tmp_path / "a" / "b" / "t.lock"
    lock = FileLock(str(path))
    assert not lock.locked and not path.exists()
    with lock as held:
        assert held is lock and lock.locked
        assert path.is_file()  # file and parent directories are made
        assert lock_state(path) == "exclusive"
    assert not lock.locked and lock_state(path) == "free"
    assert path.exists()  # the lock file stays


@pytest.mark.parametrize("share, state", [(True, "shared"), (False, "exclusive")])
def test_share_flag(tmp_path, share, state):
    path = tmp_path / "t.lock"
    with FileLock(str(path), share=share):
        assert lock_state(path) == state


def test_error_inside_passes_and_releases(tmp_path):
    path = tmp_path / "t.lock"
    with pytest.raises(ZeroDivisionError):
        with FileLock(str(path)):
            1 / 0
    assert lock_state(path) == "free"


def test_two_shared_locks_coexist_and_exclude_a_writer_between_threads(tmp_path):
    path = str(tmp_path / "t.lock")
    got = []
    with FileLock(path, share=True), FileLock(path, share=True):
        writer = threading.Thread(target=lambda: got.append(FileLock(path).acquire()))
        writer.start()
        writer.join(0.3)
        assert writer.is_alive() and not got  # the writer waits for both readers
    writer.join(5)
    assert got and got[0].locked
    got[0].release()


def test_taking_a_held_lock_object_again_is_refused(tmp_path):
    lock = FileLock(str(tmp_path / "t.lock"))
    with lock:
        with pytest.raises(RuntimeError):
            lock.acquire()
    lock.release()  # releasing an untaken lock does nothing


def test_lock_file_in_an_unwritable_place_fails_cleanly(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError):
        with FileLock(str(blocker / "t.lock")):
            pass
    assert sorted(os.listdir(str(tmp_path))) == ["file"]
