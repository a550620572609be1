"""Commands the stages run that must succeed: a failed one ends the stage
with its exit status and command line."""

import subprocess


def run(command, **kwargs):
    """command's parts may be paths; further arguments go to subprocess.run."""
    return subprocess.run([str(part) for part in command], check=True, **kwargs)
