#!/usr/bin/env python3
"""Prints the benchmark table of scripts/bench.sh from the results in DIR."""
import json
import os
import re
import sys


def medians(path):
    """name -> (real time in microseconds, items per second) of the median runs."""
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") not in (None, "median"):
            continue
        name = re.sub(r"/(min_time:[0-9.]+|real_time)", "", b["run_name"] if "run_name" in b else b["name"])
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b.get("time_unit", "ns")]
        out[name] = (b["real_time"] * scale, b.get("items_per_second"))
    return out


def json_table(results):
    print("JSON (median microseconds per operation; ratio = qjson / other, lower is better)")
    print(f"{'text':<10} {'operation':<11} {'qjson':>9} {'nlohmann':>9} {'rapidjson':>9} {'/nlohmann':>10} {'/rapidjson':>10}")
    for text in ("connect", "bytecount", "list64k"):
        for op in ("read", "print", "read+print"):
            t = {lib: results.get(f"json/{text}/{op}/{lib}", (None,))[0] for lib in ("qjson", "nlohmann", "rapidjson")}
            if None in t.values():
                continue
            print(f"{text:<10} {op:<11} {t['qjson']:9.2f} {t['nlohmann']:9.2f} {t['rapidjson']:9.2f} "
                  f"{t['qjson'] / t['nlohmann']:10.2f} {t['qjson'] / t['rapidjson']:10.2f}")
    print()


def log_table(results):
    rate = {}
    for lib in ("pellorix", "openssl"):
        for threads in (1, 4):
            r = results.get(f"log/entries/{lib}/threads:{threads}")
            rate[(lib, threads)] = r[1] if r else None
    if None in rate.values():
        return
    print("Log entries per second (ratio = pellorix / the same work written directly with OpenSSL)")
    print(f"{'threads':<8} {'pellorix':>10} {'openssl':>10} {'ratio':>7}")
    for threads in (1, 4):
        p, o = rate[("pellorix", threads)], rate[("openssl", threads)]
        print(f"{threads:<8} {p:10.0f} {o:10.0f} {p / o:7.2f}")
    print(f"four threads / one thread: pellorix {rate[('pellorix', 4)] / rate[('pellorix', 1)]:.2f}, "
          f"openssl {rate[('openssl', 4)] / rate[('openssl', 1)]:.2f}")
    print()


def main():
    folder = sys.argv[1]
    json_table(medians(os.path.join(folder, "json.json")))
    log_table(medians(os.path.join(folder, "log.json")))
    daemon = os.path.join(folder, "daemon.txt")
    if os.path.exists(daemon):
        with open(daemon) as f:
            sys.stdout.write(f.read())


if __name__ == "__main__":
    main()
