"""Stand-in for ``korvane.mod.velto.utils.paths``: the platform's directories."""
import getpass
import os


def get_user_id():
    """The platform user: ``$KORVANE_USER_ID``, else the login name."""
    return os.environ.get("KORVANE_USER_ID") or getpass.getuser()


def backtest_path(words):
    """The data bundle directory for path words such as ["vlquant", "stock"];
    nothing is created."""
    return os.path.join(os.path.expanduser("~"), ".vlquant", "bundle", *words)
