"""A Ray cluster of one machine for the tests and benchmarks: a head on loopback with a token of its own (in a
temporary home, never the user's ~/.ray), whose processes all end when it is stopped."""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Iterator, Optional


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def session_processes(session: int) -> dict[int, str]:
    """The processes of a session, with their titles (a Ray worker running a task is titled ray::<function>)."""
    found = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            with contextlib.suppress(OSError):
                if os.getsid(int(entry.name)) == session:
                    found[int(entry.name)] = (entry / "cmdline").read_bytes().split(b"\0")[0].decode(errors="replace")
    return found


class RayHead:
    """A running head: `address` to join, `env` for a driver process to join with (the token's file, the cluster
    kept on 127.0.0.1), `session` the session id of all its processes."""

    def __init__(self, address: str, env: dict[str, str], session: int) -> None:
        self.address, self.env, self.session = address, env, session

    def running_tasks(self, name: str) -> list[int]:
        """Worker processes running a task of the function `name` now."""
        return [pid for pid, title in session_processes(self.session).items() if title.startswith(f"ray::{name}")]


@contextlib.contextmanager
def ray_head(cpus: int, timeout: float = 180.0, settings: Optional[dict[str, str]] = None,
             object_store_bytes: int = 300 << 20) -> Iterator[RayHead]:
    """A head of `cpus` CPUs whose object store holds `object_store_bytes` (Ray's default, a share of the machine's
    memory, is more than a shared machine should lend a test); `settings` are Ray's RAY_* variables for its
    processes."""
    home = Path(tempfile.mkdtemp(prefix="vr", dir="/tmp"))  # short: the cluster's socket paths lie under it
    log = home / "head.log"
    # RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER=0: a one-machine cluster whose processes talk over 127.0.0.1 only.
    env = dict(os.environ, HOME=str(home), RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0", RAY_USAGE_STATS_ENABLED="0")
    env.pop("RAY_ADDRESS", None)
    ray_command = str(Path(sys.executable).with_name("ray"))
    head = None
    try:
        subprocess.run([ray_command, "get-auth-token", "--generate"], env=env, check=True, capture_output=True,
                       timeout=timeout)
        env["RAY_AUTH_TOKEN_PATH"] = str(home / ".ray" / "auth_token")
        port = free_port()
        with open(log, "w") as output:
            head = subprocess.Popen(
                [ray_command, "start", "--head", f"--port={port}", f"--num-cpus={cpus}", "--num-gpus=0",
                 f"--object-store-memory={object_store_bytes}", "--include-dashboard=false",
                 f"--temp-dir={home / 'ray'}", "--disable-usage-stats", "--block"],
                env=dict(env, RAY_AUTH_MODE="token", **(settings or {})), stdout=output, stderr=subprocess.STDOUT,
                start_new_session=True)
        deadline = time.monotonic() + timeout
        while "Ray runtime started" not in log.read_text():
            if head.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the Ray head did not start:\n{log.read_text()}")
            time.sleep(0.2)
        yield RayHead(f"127.0.0.1:{port}", env, head.pid)
    finally:
        if "ray" in sys.modules:
            sys.modules["ray"].shutdown()
        if head is not None:
            for pid in session_processes(head.pid):  # the head, its servers and workers (in groups of their own)
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            head.wait(timeout=timeout)
        shutil.rmtree(home, ignore_errors=True)
