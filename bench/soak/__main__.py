"""bench/soak/__main__.py: `python3 -m bench.soak`: runs the soak, reports and writes its figures."""

import argparse
import datetime
import json
import os
import shutil
import socket
import sys

import lab
from bench import benchlab
from bench import soak as package
from bench.soak import plan
from bench.soak.accounting import account
from bench.soak.faults import Soak
from bench.soak.plan import BUILD_SANITIZE, HERE, LOGS_FOLDER, ROOT, Phases
from bench.soak.report import leftovers_after, print_report, router_summary, sanitizer_report_count


def main():
    parser = argparse.ArgumentParser(prog="python3 -m bench.soak", description=package.__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--quick", action="store_true", help="a 2-minute form with every phase shortened")
    parser.add_argument("--seed", type=int, default=28000)
    parser.add_argument("--logs", action="store_true",
                        help="every bridge's log on; the logs and the games' lines kept in build/soak/logs")
    args = parser.parse_args()
    plan.LOGS = args.logs
    if lab.need_root():
        print("soak: skipped: %s" % lab.need_root())
        return 0
    reason = lab.need_wine()
    if reason:
        print("soak: %s" % reason, file=sys.stderr)
        return 1
    for path in (os.path.join(lab.BUILD, "quelmudp"), os.path.join(BUILD_SANITIZE, "quelmudp")):
        if not os.path.exists(path):
            print("soak: needs %s (make soak builds it)" % path, file=sys.stderr)
            return 1
    reason = benchlab.missing_helpers()
    if reason:
        print("soak: %s" % reason, file=sys.stderr)
        return 1
    phases = Phases(args.minutes, args.quick)
    soak = Soak(phases, args.seed)
    try:
        soak.start()
        soak.run()
    finally:
        if hasattr(soak, "observer"):
            soak.finish()
        resources = soak.sampler.verdicts() if hasattr(soak, "sampler") else {}
        sanitizer_reports = sanitizer_report_count(soak)
        if plan.LOGS:
            shutil.rmtree(LOGS_FOLDER, ignore_errors=True)
            os.makedirs(LOGS_FOLDER)
            for player in soak.players:
                player.keep_logs(LOGS_FOLDER)
        lab.cleanup()
    leftovers = leftovers_after(getattr(soak, "pids", set()))
    rows, stretches, bridge_lost, uncounted = account(soak)
    router = router_summary(soak, rows)
    print_report(soak, rows, stretches, resources, sanitizer_reports, leftovers, uncounted, router)
    frames = sum(r["up"]["written"] + r["down"]["written"] for r in rows)
    memory = "growing" if any(f["memory_growing"] for f in resources.values()) else "flat"
    descriptors = "growing" if any(f["descriptors_growing"] for f in resources.values()) else "flat"
    result = {"date": datetime.datetime.now().isoformat(timespec="seconds"), "host": socket.gethostname(),
              "minutes": args.minutes, "quick": args.quick, "seed": args.seed, "phases": phases.lengths,
              "rows": rows, "stretches": stretches, "recoveries": soak.recoveries, "resources": resources,
              "lost_by_bridge": bridge_lost, "stored_undelivered": uncounted, "home_router": router,
              "sanitizer_reports": sanitizer_reports, "crashes": soak.crashes,
              "left_behind": leftovers, "machine": benchlab.machine_info()}
    # The full run's figures are kept beside the bench's; a quick run's go to the build folder.
    folder = os.path.join(ROOT, "build", "soak") if args.quick else os.path.join(HERE, "results")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "soak-%s-%s.json" % (datetime.date.today().isoformat(), socket.gethostname()))
    with open(path, "w") as handle:
        json.dump(result, handle, indent=1)
    print("figures: %s" % os.path.relpath(path, ROOT))
    print("soak: %d frames, %d lost by the bridge, memory %s, descriptors %s, %d sanitizer reports%s" % (
        frames, bridge_lost, memory, descriptors, sanitizer_reports,
        ", %d stored frames not counted as delivered" % uncounted if uncounted else ""))
    failed = bridge_lost or uncounted or sanitizer_reports or soak.crashes or leftovers
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
