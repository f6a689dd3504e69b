"""Stand-in for ``korvane.mod.velto.utils.paths``: the platform's user identity.

``get_user_id()`` answers with ``$KORVANE_USER_ID`` when it is set, else the
login name of the process's user.
"""
import getpass
import os


def get_user_id():
    user = os.environ.get("KORVANE_USER_ID")
    if user:
        return user
    return getpass.getuser()
