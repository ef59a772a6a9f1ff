"""Wall and processor time for the benchmarks, and their `ratio:` lines.
Processor time is user plus system time of this process (every thread) and
of the child processes it has waited for, so work done in a child counts
the same as work done here."""

import resource
import time


def children_cpu():
    """Processor seconds of the finished child processes (and theirs)."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def cpu_seconds():
    """Processor seconds of this process and its finished children (fine
    grained, unlike os.times, which counts in clock ticks)."""
    return time.process_time() + children_cpu()


class Cost:
    """Wall and processor seconds of one stretch of work."""

    def __init__(self, wall, cpu):
        self.wall, self.cpu = wall, cpu

    def best(self, other):
        """The better of two runs, each figure on its own."""
        return Cost(min(self.wall, other.wall), min(self.cpu, other.cpu))

    def __add__(self, other):
        return Cost(self.wall + other.wall, self.cpu + other.cpu)

    def __truediv__(self, n):
        return Cost(self.wall / n, self.cpu / n)


class Meter:
    """Measures from its creation; `elapsed()` is the Cost so far."""

    def __init__(self):
        self._wall, self._cpu = time.perf_counter(), cpu_seconds()

    def elapsed(self):
        return Cost(time.perf_counter() - self._wall, cpu_seconds() - self._cpu)


def measure(fn, *args):
    """(the Cost of fn(*args), its result)."""
    meter = Meter()
    result = fn(*args)
    return meter.elapsed(), result


def print_ratio(what, wall, cpu, target=None, cpu_target=None):
    """Prints `ratio: WHAT, wall X (TARGET)` and the same for processor time
    (with `cpu_target` when it has its own)."""
    def suffix(t):
        return f" ({t})" if t else ""
    print(f"ratio: {what}, wall {wall:.4g}{suffix(target)}")
    print(f"ratio: {what}, processor {cpu:.4g}{suffix(cpu_target or target)}", flush=True)


def print_cost_ratio(what, measured, reference, target=None, cpu_target=None):
    """The ratio lines of a measured Cost against a reference Cost."""
    print_ratio(what, measured.wall / reference.wall, measured.cpu / reference.cpu, target, cpu_target)
