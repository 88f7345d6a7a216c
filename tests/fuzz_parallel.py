"""Several runs of the fuzzer at once, each in its own process with its own seed: one
process per available core, up to 8, for `--total-seconds` of fuzzing in all (at
least `--min-seconds` each).

    python tests/fuzz_parallel.py [--processes 8] [--total-seconds 300] [--seed 1]
                                  [--out-dir build/fuzz-parallel]

Process k runs with seed `--seed` + k and prints its seed and the number of cases it
ran. A process that fails (a fault, a crash, a sanitizer report, or a hang past its
time limit) leaves the case it was running in the output folder as failure-SEED.json,
and the command that replays it is printed. The exit status is 1 when any process
failed. The environment (a preloaded sanitizer runtime, the path of the package under
test) is handed on to every process and printed in the replay command.
"""

import argparse
import math
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

FUZZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz.py")
# What a replay needs of this environment, as the sanitizer build is run.
REPLAY_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC", "PYTHONPATH")


def available_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def replay_command(fuzzer, case_path):
    env = " ".join(f"{k}={shlex.quote(os.environ[k])}" for k in REPLAY_ENV if k in os.environ)
    command = shlex.join([sys.executable, "-P", fuzzer, "--replay", case_path])
    return f"{env} {command}".strip()


def tail(path, lines=40):
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


class Run:
    """One fuzzer process, its output going to files in the output folder."""

    def __init__(self, fuzzer, seed, seconds, grace, out_dir):
        self.fuzzer = fuzzer
        self.seed = seed
        self.case = os.path.join(out_dir, f"case-{seed}.json")
        self.stdout = os.path.join(out_dir, f"seed-{seed}.out")
        self.stderr = os.path.join(out_dir, f"seed-{seed}.err")
        self.deadline = time.monotonic() + seconds + grace
        self.hung = False
        if os.path.exists(self.case):  # from an earlier run with this seed
            os.remove(self.case)
        with open(self.stdout, "w") as out, open(self.stderr, "w") as err:
            self.proc = subprocess.Popen(
                [sys.executable, "-P", fuzzer, "--seconds", str(seconds), "--seed", str(seed),
                 "--last-case", self.case],
                stdout=out, stderr=err, start_new_session=True)

    def wait(self):
        try:
            self.proc.wait(timeout=max(0.0, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.hung = True
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        return self.proc.returncode

    def report(self, out_dir):
        """Prints the outcome; True when the run found no fault."""
        with open(self.stdout, errors="replace") as f:
            said = f.read().strip()
        if self.proc.returncode == 0 and not self.hung:
            print(said, flush=True)
            return True
        if self.hung:
            how = "hung (killed at its time limit)"
        elif self.proc.returncode < 0:
            how = f"ended by signal {signal.Signals(-self.proc.returncode).name}"
        else:
            how = f"exited with status {self.proc.returncode}"
        print(f"{said or f'seed {self.seed}:'} {how}", flush=True)
        print(tail(self.stderr), end="", flush=True)
        if os.path.exists(self.case):
            saved = os.path.join(out_dir, f"failure-{self.seed}.json")
            shutil.copyfile(self.case, saved)
            print(f"seed {self.seed}: the failing case is saved in {saved}; replay it with\n"
                  f"    {replay_command(self.fuzzer, saved)}", flush=True)
        else:
            print(f"seed {self.seed}: failed before its first random case (in the corpus)", flush=True)
        return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--processes", type=int, default=min(8, available_cores()))
    ap.add_argument("--total-seconds", type=float, default=300)
    ap.add_argument("--min-seconds", type=float, default=60)
    ap.add_argument("--seed", type=int, default=int(time.time()),
                    help="seed of the first process (default: the time)")
    ap.add_argument("--grace-seconds", type=float, default=180,
                    help="time a process gets beyond its fuzzing time (the corpus runs first, "
                         "and the last case may be slow under the sanitizers)")
    ap.add_argument("--out-dir", default="build/fuzz-parallel")
    ap.add_argument("--fuzzer", default=FUZZ, help="the fuzzer script (default: fuzz.py)")
    args = ap.parse_args()
    if args.processes < 1:
        ap.error("--processes must be at least 1")
    seconds = max(args.min_seconds, math.ceil(args.total_seconds / args.processes))
    os.makedirs(args.out_dir, exist_ok=True)
    print(f"{args.processes} fuzzer processes, {seconds:g} s each, seeds {args.seed} to "
          f"{args.seed + args.processes - 1}", flush=True)
    runs = [Run(args.fuzzer, args.seed + k, seconds, args.grace_seconds, args.out_dir)
            for k in range(args.processes)]
    try:
        for run in runs:
            run.wait()
    finally:
        for run in runs:  # interrupted: leave no process behind
            if run.proc.poll() is None:
                os.killpg(run.proc.pid, signal.SIGKILL)
                run.proc.wait()
    ok = [run.report(args.out_dir) for run in runs]
    print(f"{sum(ok)} of {len(runs)} fuzzer processes found no fault", flush=True)
    return 0 if all(ok) else 1


if __name__ == "__main__":
    sys.exit(main())
