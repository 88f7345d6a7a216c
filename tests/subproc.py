"""Running code in a fresh Python process, for what must not take the test run down
with it (a crash) or needs a clean process (module load, environment, fork)."""

import os
import signal
import subprocess
import sys


# The first lines of a child whose work must fail at once instead of filling the
# machine's memory: its address space is what it holds now plus 256 MB.
LIMIT_MEMORY = """
import resource
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), vm + (256 << 20)))
"""

# NumPy's linear-algebra libraries start threads of their own when NumPy is imported;
# they spin after their jobs and take processors that the pool's workers would use. A
# child runs them on its one thread, whatever the environment of the test run says.
ONE_LIBRARY_THREAD = {name: "1" for name in (
    "OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
    "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS")}


def run_python(code, tmp_path, timeout=120, **extra_env):
    """Run code in a fresh interpreter with the current environment, the settings of
    ONE_LIBRARY_THREAD, and extra_env.

    A value of None removes the variable. The working directory is a scratch
    directory so that the source tree cannot shadow the built package. A run that
    takes longer than `timeout` seconds raises subprocess.TimeoutExpired, after the
    process and every process it forked have been killed (a hung child would outlive
    its parent otherwise).
    """
    import tarquil  # not at the top: conftest imports this module before NumPy
    env = {**os.environ, **ONE_LIBRARY_THREAD}
    # the package under test, found the same way as in this process
    site = os.path.dirname(os.path.dirname(os.path.abspath(tarquil.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [site, env.get("PYTHONPATH")]))
    for key, value in extra_env.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    with subprocess.Popen([sys.executable, "-c", code], env=env, cwd=tmp_path, text=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          start_new_session=True) as proc:
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
