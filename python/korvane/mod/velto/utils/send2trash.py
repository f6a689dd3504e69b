"""Removing files and folders: to the user's trash, or for good.

The trash is the freedesktop.org one: ``$XDG_DATA_HOME/Trash`` (by default
``~/.local/share/Trash``), with the moved item under ``files`` and a
``.trashinfo`` record of its original place under ``info``, so a file manager
can restore it.
"""
import datetime
import os
import shutil
from urllib.parse import quote


def _trash_dirs():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    trash = os.path.join(base, "Trash")
    files, info = os.path.join(trash, "files"), os.path.join(trash, "info")
    for d in (files, info):
        os.makedirs(d, mode=0o700, exist_ok=True)
    return files, info


def _missing(path):
    return FileNotFoundError(2, "No such file or directory", path)


def _reserve_info(info_dir, name, original):
    """Create the info record under a free name; the name it got."""
    stem, ext = os.path.splitext(name)
    text = "[Trash Info]\nPath=%s\nDeletionDate=%s\n" % (
        quote(original), datetime.datetime.now().strftime("%Y-%m-%dT%H:%M:%S"))
    n = 0
    while True:
        candidate = name if n == 0 else "%s.%d%s" % (stem, n, ext)
        try:
            fd = os.open(os.path.join(info_dir, candidate + ".trashinfo"), os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                         0o600)
        except FileExistsError:
            n += 1
            continue
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        return candidate


def send2trash(path):
    """Move the file, folder or link `path` to the user's trash; returns None."""
    path = os.fspath(path)
    if not os.path.lexists(path):
        raise _missing(path)
    original = os.path.abspath(path)
    files_dir, info_dir = _trash_dirs()
    name = _reserve_info(info_dir, os.path.basename(original.rstrip(os.sep)) or "root", original)
    target = os.path.join(files_dir, name)
    try:
        if os.path.lexists(target):
            raise FileExistsError(17, "File exists", target)
        shutil.move(original, target)
    except BaseException:
        os.unlink(os.path.join(info_dir, name + ".trashinfo"))
        raise
    return None


def send2empty(path):
    """Delete the file, folder or link `path` for good; returns None.

    A symbolic link is removed itself, never what it points to, and the
    removal of a folder never follows a link inside it.
    """
    path = os.fspath(path)
    if not os.path.lexists(path):
        raise _missing(path)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)
    return None
