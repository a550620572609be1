"""What the shared-carts and cluster stages share as drivers: their figures
lines, their failed checks, and a run that always ends in the stage's
clean-up."""

import signal


def figures(text):
    print("[ figures  ] " + text, flush=True)


class CheckedStage:
    """A stage's failed checks, each said as it fails and all of them at the end."""

    def __init__(self):
        self.failures = []

    def expect(self, condition, text):
        if not condition:
            self.failures.append(text)
            print("FAILED: " + text, flush=True)


def run_stage(name, make_stage):
    """Makes the stage, runs it and stops it, also on a stop signal; says
    "NAME: passed" or what failed, and returns the exit status."""
    def interrupted(number, _frame):
        raise SystemExit(128 + number)
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, interrupted)

    stage = make_stage()
    try:
        passed = stage.run()
    finally:
        stage.stop()
    print(f"{name}: " + ("passed" if passed else "FAILED: " + "; ".join(stage.failures)))
    return 0 if passed else 1
