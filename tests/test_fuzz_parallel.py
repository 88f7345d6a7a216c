"""The parallel fuzzer run that CI makes: a failing process fails the run and leaves its
case with a command that replays it; the others report their seed and case count. A
stand-in fuzzer fails on chosen seeds, in each of the ways a real one can."""

import os
import subprocess
import sys

DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_parallel.py")

STAND_IN = """
import argparse, json, os, signal, time
ap = argparse.ArgumentParser()
ap.add_argument("--seconds", type=float)
ap.add_argument("--seed", type=int)
ap.add_argument("--last-case")
ap.add_argument("--replay")
args = ap.parse_args()
if args.replay:
    with open(args.replay) as f:
        print("replayed", json.load(f)["seed"])
    raise SystemExit
print(f"seed {args.seed}: ", end="", flush=True)
with open(args.last_case, "w") as f:
    json.dump({"seed": args.seed}, f)
if args.seed == 11:
    os.kill(os.getpid(), signal.SIGKILL)   # a crash (not one a sanitizer runtime reports)
if args.seed == 12:
    raise AssertionError("a fault")        # a fault the fuzzer raises
if args.seed == 13:
    time.sleep(60)                         # a hang
print("7 cases, no fault")
"""


def test_failing_processes_fail_the_run_and_leave_their_case(tmp_path):
    fuzzer = tmp_path / "stand_in.py"
    fuzzer.write_text(STAND_IN)
    out_dir = tmp_path / "out"
    res = subprocess.run([sys.executable, DRIVER, "--processes", "5", "--seed", "10",
                          "--total-seconds", "0", "--min-seconds", "0", "--grace-seconds", "3",
                          "--fuzzer", str(fuzzer), "--out-dir", str(out_dir)],
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 1, res.stdout + res.stderr
    lines = res.stdout.splitlines()
    for seed in (10, 14):
        assert f"seed {seed}: 7 cases, no fault" in lines
    assert "seed 11: ended by signal SIGKILL" in lines
    assert "seed 12: exited with status 1" in lines
    assert "seed 13: hung (killed at its time limit)" in lines
    assert "AssertionError: a fault" in res.stdout     # the failing process's own report
    assert lines[-1] == "2 of 5 fuzzer processes found no fault"
    replays = [line.strip() for line in lines if " --replay " in line]
    assert len(replays) == 3
    for seed, command in zip((11, 12, 13), replays):
        assert (out_dir / f"failure-{seed}.json").exists()
        replayed = subprocess.run(command, shell=True, capture_output=True, text=True, timeout=60)
        assert replayed.stdout.split() == ["replayed", str(seed)]
