"""Tells whether a call lets the interpreter lock go while it runs."""

import sys
import threading
import time


def ticks_during(call):
    """Runs call() on another thread while this one counts; returns (call's result, count during the call).

    With a switch interval far longer than the call, the interpreter never takes the lock from the calling
    thread by force, so the count advances between the call's start and end only if the call itself lets
    the lock go. sleep(0) hands the lock back, so the calling thread is never kept waiting."""
    counter = [0]
    started, finished = threading.Event(), threading.Event()
    seen = {}

    def run():
        started.set()
        before = counter[0]
        seen["result"] = call()
        seen["ticks"] = counter[0] - before
        finished.set()

    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    try:
        worker = threading.Thread(target=run)
        worker.start()
        started.wait()
        while not finished.is_set():
            counter[0] += 1
            time.sleep(0)
        worker.join()
    finally:
        sys.setswitchinterval(old_interval)
    return seen["result"], seen["ticks"]
