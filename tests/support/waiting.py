"""Waiting, with a deadline, for what another process does."""
import time


def wait_for(condition, what, timeout=60):
    """Returns once condition() is true; fails the test after timeout seconds, naming what it waited for."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(0.2)
