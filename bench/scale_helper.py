#!/usr/bin/python3
"""The parts of bench/scale.sh that a shell does poorly: making and publishing many small
liveries over one kept-alive connection, and many clients polling the agent's control page
on a fixed beat while recording how long each answer took.

usage:
  scale_helper.py publish URL POOL ACCOUNT SOURCE FIRST COUNT FILES CURL_CFG BLOBS_DIR
      Makes liveries FIRST .. FIRST+COUNT-1 under SOURCE/<aircraft>/<name>/ (a description.lua
      and FILES-1 textures of 2 to 8 KiB of distinct random bytes), publishes each to POOL
      through the service's admin interface, and appends to CURL_CFG one url/output pair per
      file for curl, the output in BLOBS_DIR.
  scale_helper.py poll URL PATH CLIENTS INTERVAL_MS OUT STOP
      CLIENTS clients each GET URL+PATH every INTERVAL_MS over a connection of their own until
      the file STOP exists. Each answer appends "<phase> <milliseconds>" to OUT, where phase is
      the first word of the file STOP.phase at the time (absent: "-"). A failed request or an
      answer other than 200 counts as "<phase> error".
  scale_helper.py stats OUT PHASE
      Prints "count=N median=MS p99=MS errors=N" of the answers of PHASE in OUT.
"""

import hashlib
import http.client
import json
import os
import sys
import threading
import time
import urllib.parse

# Folder names of real DCS aircraft, so that the liveries spread over folders as a squad's do.
AIRCRAFT = ["A-10CII", "AH-64D_BLK_II", "AV8BNA", "F-14B", "F-16C_50", "FA-18C_hornet",
            "M-2000C", "MiG-29A", "Su-27", "UH-1H"]


def connection(url):
    u = urllib.parse.urlsplit(url)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=60)


def publish(url, pool, account, source, first, count, files, curl_cfg, blobs_dir):
    conn = connection(url)
    with open(curl_cfg, "a") as cfg:
        for i in range(first, first + count):
            aircraft = AIRCRAFT[i % len(AIRCRAFT)]
            name = f"Scale {i:05d}"
            folder = os.path.join(source, aircraft, name)
            os.makedirs(folder, exist_ok=True)
            contents = {"description.lua": f'livery = {{}}\nname = "{name}"\n'.encode()}
            for t in range(1, files):
                contents[f"t{t}.dds"] = os.urandom(2048 + int.from_bytes(os.urandom(2), "big") % 6144)
            for rel, data in contents.items():
                with open(os.path.join(folder, rel), "wb") as f:
                    f.write(data)
                h = hashlib.sha256(data).hexdigest()
                cfg.write(f'url = "{url}/api/v1/agent/blobs/{h}"\noutput = "{blobs_dir}/{h}"\n')
            body = json.dumps({"pool_id": pool, "account_id": account, "aircraft_folder": aircraft,
                               "livery_name": name, "folder": folder})
            conn.request("POST", "/admin/liveries/publish", body,
                         {"Content-Type": "application/json"})
            answer = conn.getresponse()
            text = answer.read().decode()
            if answer.status != 200:
                sys.exit(f"publish {aircraft}/{name}: {answer.status} {text}")


def poll(url, path, clients, interval_ms, out, stop):
    # Answers are counted by the thread that waits for them; a short switch interval keeps the
    # wait for the interpreter's lock out of the figures as far as Python allows.
    sys.setswitchinterval(0.0005)
    lock = threading.Lock()
    records = []
    phase_file = stop + ".phase"
    interval = interval_ms / 1000

    def phase():
        try:
            with open(phase_file) as f:
                return f.read().split()[0]
        except (OSError, IndexError):
            return "-"

    def client(k):
        conn = None
        # The clients start spread over one interval, as independent pages would.
        next_at = time.monotonic() + interval * k / clients
        while not os.path.exists(stop):
            time.sleep(max(0.0, next_at - time.monotonic()))
            # A beat missed while an answer was slow is skipped, not made up in a burst.
            next_at += interval
            while next_at < time.monotonic():
                next_at += interval
            now_phase = phase()
            t0 = time.perf_counter()
            try:
                if conn is None:
                    conn = connection(url)
                conn.request("GET", path)
                answer = conn.getresponse()
                answer.read()
                ms = (time.perf_counter() - t0) * 1000
                result = f"{ms:.3f}" if answer.status == 200 else "error"
            except (OSError, http.client.HTTPException):
                # A connection the server closed is opened anew at the next beat.
                if conn is not None:
                    conn.close()
                conn = None
                result = "error"
            with lock:
                records.append(f"{now_phase} {result}\n")

    threads = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with open(out, "w") as f:
        f.writelines(records)


def stats(out, want):
    times, errors = [], 0
    with open(out) as f:
        for line in f:
            phase, result = line.split()
            if phase != want:
                continue
            if result == "error":
                errors += 1
            else:
                times.append(float(result))
    times.sort()
    if not times:
        print(f"count=0 median=nan p99=nan errors={errors}")
        return
    median = times[len(times) // 2]
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"count={len(times)} median={median:.3f} p99={p99:.3f} errors={errors}")


def main(argv):
    if len(argv) == 10 and argv[0] == "publish":
        publish(argv[1], int(argv[2]), int(argv[3]), argv[4], int(argv[5]), int(argv[6]),
                int(argv[7]), argv[8], argv[9])
    elif len(argv) == 7 and argv[0] == "poll":
        poll(argv[1], argv[2], int(argv[3]), int(argv[4]), argv[5], argv[6])
    elif len(argv) == 3 and argv[0] == "stats":
        stats(argv[1], argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
