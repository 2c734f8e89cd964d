"""The loop shared by the tables of command-line tests: runs the rows, prints
a line for each and the closing count, and gives the exit status."""


def run_rows(runs, pattern=""):
    """Runs each (name, run) whose name holds `pattern`. A run gives a list of
    failures (empty when the row passed), or a pair (failures, reason) whose
    reason, when set, skips the row. Fails when no row passed."""
    passed = failed = skipped = 0
    for name, run in runs:
        if pattern not in name:
            continue
        outcome = run()
        failures, skip_reason = outcome if isinstance(outcome, tuple) else (outcome, None)
        if skip_reason:
            skipped += 1
            print(f"skip {name}: {skip_reason}")
        elif failures:
            failed += 1
            print(f"FAIL {name}")
            for failure in failures:
                print(f"     {failure}")
        else:
            passed += 1
            print(f"ok   {name}")
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
    return 1 if failed or not passed else 0
