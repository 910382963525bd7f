"""bench/quelmbench/__main__.py: `python3 -m bench.quelmbench`: runs the bench, prints its table
and writes its figures."""

import argparse
import datetime
import json
import os
import signal
import sys
import time

import lab
from bench import quelmbench as package
from bench.benchlab import compact_lists, machine_info, missing_helpers
from bench.quelmbench.phases import Settings, run_build
from bench.quelmbench.plan import HERE, STARTED, log
from bench.quelmbench.report import goals, print_table


def main():
    parser = argparse.ArgumentParser(prog="python3 -m bench.quelmbench",
                                     description=package.__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer samples and shorter phases")
    parser.add_argument("--only", choices=("linux", "windows"), help="measure one build")
    parser.add_argument("--output", help="JSON file (default bench/results/<date>-<hostname>.json)")
    parser.add_argument("--no-wait", action="store_true", help="do not wait for a quiet machine")
    parser.add_argument("--exposure-only", action="store_true", help="measure the exposure to strangers only")
    arguments = parser.parse_args()

    reason = lab.need_root()
    if reason:
        sys.exit("bench: %s" % reason)
    if not os.path.exists(os.path.join(lab.BUILD, "quelmudp")):
        sys.exit("bench: no Linux build (make bench builds both, packages included)")
    # Ctrl+C ends the run the way an error does, through the clean-up, even when the bench was
    # started with SIGINT ignored (as a background job of a shell is).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    reason = missing_helpers()
    if reason:
        sys.exit("bench: %s" % reason)
    settings = Settings(arguments.quick)
    if arguments.no_wait:
        settings.quiet_wait = 0
    settings.exposure_only = arguments.exposure_only
    info = machine_info()
    info["date"] = datetime.date.today().isoformat()
    info["started"] = datetime.datetime.now().isoformat(timespec="seconds")
    info["quick"] = arguments.quick
    results = {}
    skipped = {}
    try:
        if arguments.only in (None, "linux"):
            results["linux"] = run_build("linux", "198.18.60", settings)
        if arguments.only in (None, "windows"):
            reason = lab.need_wine()
            if reason:
                skipped["windows"] = reason
                log("windows: skipped: %s" % reason)
            else:
                lab.wine_template()
                results["windows"] = run_build("windows", "198.18.61", settings)
    finally:
        lab.cleanup()
    info["seconds"] = time.monotonic() - STARTED
    document = {"machine": info, "skipped": skipped, "results": results,
                "goals": {name: bool(ok) for name, ok in goals(results["linux"]).items()}
                if "linux" in results and not arguments.exposure_only else {}}
    output = arguments.output or os.path.join(HERE, "results", "%s-%s.json" % (info["date"], info["hostname"]))
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w") as handle:
        handle.write(compact_lists(json.dumps(document, indent=1, sort_keys=True)) + "\n")
    print_table(results, info)
    print("Whole run: %.0f s. Figures written to %s" % (info["seconds"], os.path.relpath(output, os.getcwd())))


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit("bench: interrupted; namespaces, processes and tracing removed")
