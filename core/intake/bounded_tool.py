"""Outside programs run with bounds that real evidence never meets.

Every program the runners start (poppler's ``pdfinfo`` and ``pdftoppm``,
``ts-pdf-words``, ``ts-vision-ocr``, ``ts-sheets``) runs
through here, with

- a time bound: a base and a share for each unit of work in that run (a
  page, an image, a MiB of input; BOUNDS);
- a memory bound: its address space (RLIMIT_AS), set in the child before
  the program starts;
- a bound on the output kept in memory.

Past a bound the run fails with ToolLimit, whose message names the file and
the bound. The program leads a process group of its own and dies with the
runner (PR_SET_PDEATHSIG); the whole group is killed when the program has
ended or passed a bound, so nothing it started is left running.

TS_TOOL_BOUNDS, which only tests set, lowers the bounds: "time=SCALE"
multiplies every time bound by SCALE, "memory=MIB" sets every memory bound
to MIB (0: none); both may be given, joined by a comma.
"""

import functools
import os
import signal
import time

from core.intake.transcribe import EXIT_BAD_INPUT, RunnerError

MIB = 1024 * 1024
# kind: (seconds, seconds per unit, MiB of address space). Units: pages for
# poppler's tools and ts-pdf-words, images for the OCR tool, MiB of input
# for ts-sheets.
BOUNDS = {
    "pdfinfo": (60, 0, 4096),
    "pdftoppm": (60, 30, 4096),
    "ts-pdf-words": (60, 2, 4096),
    "ts-vision-ocr": (60, 300, 4096),
    "ts-sheets": (120, 4, 8192),
}
# Output kept in memory: a base and a share per unit.
OUTPUT_BASE, OUTPUT_PER_UNIT = 64 * MIB, 4 * MIB
# The end of the error output that is kept.
ERROR_TAIL = 16 * 1024
# What a program that could not get memory says.
OUT_OF_MEMORY = ("out of memory", "bad_alloc", "cannot allocate memory", "内存不足")
PR_SET_PDEATHSIG = 1


def bundled(variable, name):
    """A tool built with the application: as the environment variable names
    it (the application sets it at start), else found on PATH; None when
    neither has it."""
    path = os.environ.get(variable)
    if not path:
        import shutil

        path = shutil.which(name)
    return path or None


class ToolLimit(RunnerError):
    """A program passed one of its bounds and was stopped."""

    def __init__(self, message):
        super().__init__(EXIT_BAD_INPUT, "TOOL_LIMIT", message)


class Finished:
    """A run that ended within its bounds: ``code`` (the exit status, minus
    the signal's number when a signal ended it), ``output`` (bytes, None when
    not kept) and ``errors`` (the end of the error output, as text)."""

    def __init__(self, code, output, errors):
        self.code = code
        self.output = output
        self.errors = errors

    def last_error_line(self):
        lines = self.errors.strip().splitlines()
        return lines[-1] if lines else ""


def _test_bounds():
    scale, memory = 1.0, None
    for part in os.environ.get("TS_TOOL_BOUNDS", "").split(","):
        key, _, value = part.partition("=")
        try:
            if key.strip() == "time":
                scale = float(value)
            elif key.strip() == "memory":
                memory = int(value)
        except ValueError:
            pass
    return scale, memory


def _number(value):
    return f"{value:.2f}".rstrip("0").rstrip(".") if value < 10 else str(round(value))


@functools.cache
def _prctl():
    """The C library's prctl, or None where there is none."""
    try:
        import ctypes

        return ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None


def _child_setup(memory):
    """The function the child runs before the program: the memory bound, and
    death with the runner."""
    import resource

    prctl = _prctl()
    if memory:
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        memory = memory if hard == resource.RLIM_INFINITY else min(memory, hard)
    parent = os.getpid()

    def setup():
        if memory:
            resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        if prctl is not None:
            prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the runner ended before the request took hold
            os._exit(127)

    return setup


class Tool:
    """One bounded run of ``argv``. ``subject`` is the file it reads for the
    user (named in a failure), ``units`` the work it was given. ``output``:
    True keeps standard output in memory, None drops it, a path writes it
    there. Starting can fail with OSError."""

    def __init__(self, kind, argv, subject, units=1, output=True):
        import subprocess

        base, per_unit, mib = BOUNDS[kind]
        scale, memory = _test_bounds()
        self.name = os.path.basename(argv[0])
        self.subject = os.path.basename(str(subject))
        self.seconds = (base + per_unit * units) * scale
        self.memory = (mib if memory is None else memory) * MIB
        self.output_bound = OUTPUT_BASE + OUTPUT_PER_UNIT * units if output is True else None
        self.output = bytearray() if output is True else None
        self.errors = bytearray()
        if output is True:
            stdout = subprocess.PIPE
        elif output is None:
            stdout = subprocess.DEVNULL
        else:
            stdout = open(output, "wb")
        try:
            self.proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=stdout,
                                         stderr=subprocess.PIPE, process_group=0,
                                         preexec_fn=_child_setup(self.memory))
        finally:
            if stdout not in (subprocess.PIPE, subprocess.DEVNULL):
                stdout.close()
        self.deadline = time.monotonic() + self.seconds
        self.pipes = {p.fileno(): p for p in (self.proc.stdout, self.proc.stderr) if p is not None}
        self.output_fd = self.proc.stdout.fileno() if self.proc.stdout is not None else None
        self.live = True  # until reaped
        self.ended = False  # the program ended (its pipes may still be open)
        self.pidfd = None
        try:
            self.pidfd = os.pidfd_open(self.proc.pid)
        except OSError:
            self.stop()
            raise

    def _limit(self, text):
        return ToolLimit(f"《{self.subject}》处理超出{text}，{self.name} 已停止（文件可能已损坏或经过特殊构造）")

    def _kill_group(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def _read(self, fd):
        data = os.read(fd, 65536)
        if not data:
            self.pipes.pop(fd).close()
        elif fd == self.output_fd:
            self.output += data
            if len(self.output) > self.output_bound:
                self.stop()
                raise self._limit(f"输出上限（{self.output_bound // MIB} MiB）")
        else:
            self.errors += data
            del self.errors[:-ERROR_TAIL]

    def stop(self):
        """Kills the program and all it started, and reaps it; nothing once
        that is done."""
        if not self.live:
            return
        # The group is killed while its leader is unreaped, so that its
        # number cannot have passed to another process.
        self._kill_group()
        self.proc.wait()
        self.live = False
        if self.pidfd is not None:
            os.close(self.pidfd)
        for pipe in self.pipes.values():
            pipe.close()
        self.pipes = {}

    def _finish(self):
        self.stop()
        errors = self.errors.decode("utf-8", "replace")
        # Some programs go on, and even end well, after an allocation failed.
        if self.memory and any(w in errors.lower() for w in OUT_OF_MEMORY):
            raise self._limit(f"内存上限（{self.memory // MIB} MiB）")
        self.finished = Finished(self.proc.returncode, bytes(self.output) if self.output is not None else None, errors)
        return self.finished


def wait_first(tools):
    """Waits until one of ``tools`` (started, none finished) ends; that tool.
    A tool past its time or output bound, or that ran out of memory, is
    killed and ToolLimit raised (the others go on: the caller stops them)."""
    import selectors

    with selectors.DefaultSelector() as watch:
        for tool in tools:
            watch.register(tool.pidfd, selectors.EVENT_READ, (tool, None))
            for fd in tool.pipes:
                watch.register(fd, selectors.EVENT_READ, (tool, fd))
        while True:
            for tool in tools:
                if tool.ended and not tool.pipes:
                    tool._finish()
                    return tool
            soonest = min(tools, key=lambda t: t.deadline)
            left = soonest.deadline - time.monotonic()
            if left <= 0:
                soonest.stop()
                raise soonest._limit(f"时间上限（{_number(soonest.seconds)} 秒）")
            for key, _ in watch.select(left):
                tool, fd = key.data
                if fd is None:
                    # Ended: what it started goes too, so the pipes they
                    # hold close.
                    tool.ended = True
                    watch.unregister(key.fileobj)
                    tool._kill_group()
                    continue
                tool._read(fd)
                if fd not in tool.pipes:
                    watch.unregister(fd)


def run(kind, argv, subject, units=1, output=True):
    """Runs ``argv`` to its end within its bounds: its Finished, or
    ToolLimit. Starting can fail with OSError."""
    tool = Tool(kind, argv, subject, units, output)
    try:
        return wait_first([tool]).finished
    finally:
        tool.stop()
