"""Scripts end when they should: the link's threads in a fresh interpreter."""
import os
import subprocess
import sys
import textwrap
import time

import pytest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PRELUDE = """
import sys, threading
from korvane.mod.tradeapi.sdk.gateclient import PellioClient
client = PellioClient(port=int(sys.argv[1]))
"""


def start(code, port):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(HERE, "host"), HERE] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(PRELUDE) + textwrap.dedent(code), str(port)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise AssertionError("the script did not end:\n" + out + err)
    assert proc.returncode == 0, out + err
    return out, err


@pytest.mark.parametrize("code", [
    # requests only, nothing closed: the script ends with its main code
    """
    print(client.call_rpc_json({"ReqType": 5, "params": {}})["result"])
    """,
    # the same while a request of another thread still waits
    """
    def waiting():
        try:
            client.call_rpc_json({"ReqType": 6, "params": {}})
        except RuntimeError:  # the link ends at exit
            pass
    threading.Thread(target=waiting, daemon=True).start()
    print(client.call_rpc_json({"ReqType": 5, "params": {}})["result"])
    """,
    # a push callback, then close
    """
    client.register_callback(lambda t, b: None)
    print(client.call_rpc_json({"ReqType": 5, "params": {}})["result"])
    client.close()
    print(sorted(t.name for t in threading.enumerate()))
    """,
    # the client dropped without close
    """
    print(client.call_rpc_json({"ReqType": 5, "params": {}})["result"])
    del client
    """,
])
def test_script_ends_with_its_main_code(fake, code):
    fake.answer(5, result="done")
    fake.on(6, lambda conn, request: None)
    out, err = finish(start(code, fake.port), 20)
    assert out.splitlines()[0] == "done"
    if "close" in code:
        assert out.splitlines()[1] == "['MainThread']"
    assert "Traceback" not in err and "Exception ignored" not in err


@pytest.mark.parametrize("end", ["drop", "close in callback"])
def test_push_callback_keeps_the_script_running_while_the_link_lives(fake, end):
    code = """
    def on_push(t, body):
        print("push", body["n"], flush=True)
        if body.get("last") and %r:
            client.close()
    client.register_callback(on_push)
    print("registered", flush=True)
    """ % (end != "drop")
    proc = start(code, fake.port)
    try:
        assert proc.stdout.readline().strip() == "registered"
        fake.push({"n": 1})
        assert proc.stdout.readline().strip() == "push 1"
        time.sleep(0.5)
        assert proc.poll() is None  # its main code is done, the push thread keeps it
        if end == "drop":
            fake.drop_all()
        else:
            fake.push({"n": 2, "last": True})
        out, err = finish(proc, 20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert "Traceback" not in err
