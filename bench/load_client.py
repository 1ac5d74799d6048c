#!/usr/bin/env python3
"""Load clients for bench/server_load.sh; each mode prints one JSON line of figures.

  pages PORT --clients N --seconds S --page PATH [--submit]
      N keep-alive clients, each loading the page (and posting a submission) in turns with a
      short pause, as a class does; latency of every request, failures counted.
  chat PORT --count N --out FILE
      N chat requests sent at once; prints "in flight" when all are sent, writes the outcome
      to FILE when every one is answered.
  hold PORT --idle N --slow N --seconds S --page PATH
      N silent connections and N connections that send a request body one byte every 10 s,
      reopened when the server closes them, held for S seconds while one client loads the
      page every 50 ms on a new connection; that client's latency and the connections held.
"""
import argparse
import asyncio
import json
import multiprocessing
import queue
import random
import resource
import signal
import sys
import time


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def summary(latencies, failures, **extra):
    figures = {
        "requests": len(latencies),
        "failures": failures,
        "p50_ms": percentile(latencies, 0.5),
        "p99_ms": percentile(latencies, 0.99),
        "max_ms": max(latencies) if latencies else None,
    }
    figures.update(extra)
    return figures


async def read_reply(reader):
    """Reads one HTTP/1.1 reply with a Content-Length body; returns its status."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return status


def get_request(port, path, close=False):
    connection = "close" if close else "keep-alive"
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: {connection}\r\n\r\n".encode()


def post_request(port, path, body):
    data = json.dumps(body).encode()
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\n\r\n")
    return head.encode() + data


# --- pages -------------------------------------------------------------------------------

async def pages(args):
    latencies = []
    failures = 0
    deadline = time.monotonic() + args.seconds

    async def client(number):
        nonlocal failures
        reader = writer = None
        round_number = 0
        while time.monotonic() < deadline:
            round_number += 1
            requests = [(get_request(args.port, args.page), (200,))]
            if args.submit:
                record = {"teacher": "bench", "activity_id": "load", "student_id": f"s{number}",
                          "answer": f"round {round_number}"}
                requests.append((post_request(args.port, "/api/submit", record), (201,)))
            for request, expected in requests:
                started = time.monotonic()
                try:
                    if writer is None:
                        reader, writer = await asyncio.wait_for(
                            asyncio.open_connection("127.0.0.1", args.port), 10)
                    writer.write(request)
                    status = await asyncio.wait_for(read_reply(reader), 10)
                    latencies.append((time.monotonic() - started) * 1000)
                    if status not in expected:
                        failures += 1
                except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
                    failures += 1
                    if writer is not None:
                        writer.close()
                    reader = writer = None
            await asyncio.sleep(random.uniform(0.05, 0.15))
        if writer is not None:
            writer.close()

    await asyncio.gather(*(client(i) for i in range(args.clients)))
    return summary(latencies, failures)


# --- chat --------------------------------------------------------------------------------

async def chat(args):
    statuses = {}
    started = time.monotonic()

    async def one(number):
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", args.port)
            writer.write(post_request(args.port, "/api/chat/completions", {"message": f"问题 {number}"}))
            await writer.drain()
            sent.append(number)
            if len(sent) == args.count:
                print("in flight", flush=True)
            status = await asyncio.wait_for(read_reply(reader), args.timeout)
            writer.close()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError) as error:
            status = type(error).__name__
        statuses[str(status)] = statuses.get(str(status), 0) + 1

    sent = []
    await asyncio.gather(*(one(i) for i in range(args.count)))
    figures = {"statuses": statuses, "seconds": round(time.monotonic() - started, 1)}
    with open(args.out, "w") as out:
        json.dump(figures, out)
    return figures


# --- hold --------------------------------------------------------------------------------

SLOW_BODY_LENGTH = 100000


def hold_worker(port, kind, sources, seconds, ready, results, stop_requested):
    """One process holding connections of one kind: `sources` lists (address, count)."""
    count = sum(number for _, number in sources)
    raise_file_limit()

    async def run():
        stop = time.monotonic() + seconds
        counts = {"open": 0, "peak_open": 0, "closed_by_server": 0, "connect_failures": 0}
        tried = 0
        opening = asyncio.Semaphore(500)

        # Cancelling is not enough: wait_for in older Pythons may swallow a cancellation.
        stopping = False

        async def connection(source):
            nonlocal tried
            first = True
            while not stopping:
                try:
                    async with opening:
                        reader, writer = await asyncio.wait_for(
                            asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0)), 3)
                except (OSError, asyncio.TimeoutError):
                    if first:
                        tried, first = tried + 1, False
                    counts["connect_failures"] += 1
                    await asyncio.sleep(1)
                    continue
                if first:
                    tried, first = tried + 1, False
                counts["open"] += 1
                counts["peak_open"] = max(counts["peak_open"], counts["open"])
                try:
                    if kind == "slow":
                        writer.write((f"POST /api/submit HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                                      f"Content-Type: application/json\r\n"
                                      f"Content-Length: {SLOW_BODY_LENGTH}\r\n\r\n{{").encode())
                    while not stopping:
                        try:
                            await asyncio.wait_for(reader.read(4096), 10 if kind == "slow" else 2)
                            break  # a reply or a close: the server ended this connection's wait
                        except asyncio.TimeoutError:
                            if kind == "slow":
                                writer.write(b" ")
                                await writer.drain()
                    else:
                        return
                except OSError:
                    pass
                finally:
                    counts["open"] -= 1
                    writer.close()
                counts["closed_by_server"] += 1
                await asyncio.sleep(1)

        tasks = [asyncio.ensure_future(connection(source)) for source, number in sources for _ in range(number)]
        # Ready once every connection had its first try.
        while time.monotonic() < stop and tried < count:
            await asyncio.sleep(0.2)
        ready.put(counts["open"])
        while time.monotonic() < stop and not stop_requested.is_set():
            await asyncio.sleep(0.2)
        stopping = True
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        counts.pop("open")
        results.put(counts)

    asyncio.run(run())


async def probe(port, path, seconds):
    latencies = []
    failures = 0
    stop = time.monotonic() + seconds
    while time.monotonic() < stop:
        started = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
            writer.write(get_request(port, path, close=True))
            status = await asyncio.wait_for(read_reply(reader), 5)
            writer.close()
            if status != 200:
                failures += 1
            latencies.append((time.monotonic() - started) * 1000)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
            failures += 1
            latencies.append((time.monotonic() - started) * 1000)
        await asyncio.sleep(0.05)
    return latencies, failures


def hold(args):
    # Many source addresses (127.0.0.2 and up), few connections from each: a class of devices,
    # so that the server's limit per address does not hide its limit in total.
    per_process, per_address = 4000, 400
    plan = []
    address = 2
    for kind, total in (("idle", args.idle), ("slow", args.slow)):
        while total > 0:
            count = min(per_process, total)
            sources = []
            for share in range(0, count, per_address):
                sources.append((f"127.0.{address // 250}.{address % 250 + 2}", min(per_address, count - share)))
                address += 1
            plan.append((kind, sources))
            total -= count
    ready = multiprocessing.Queue()
    results = multiprocessing.Queue()
    stop_requested = multiprocessing.Event()
    # The connections are opened first; the hold lasts `seconds` from when they are all up.
    setup_allowance = 60
    workers = [multiprocessing.Process(target=hold_worker,
                                       args=(args.port, kind, sources, args.seconds + setup_allowance,
                                             ready, results, stop_requested), daemon=True)
               for kind, sources in plan]
    started = time.monotonic()
    for worker in workers:
        worker.start()
    # Stopped from outside: the workers go too (daemon processes end with a normal exit).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    opened = 0
    for _ in workers:
        try:
            opened += ready.get(timeout=setup_allowance)
        except queue.Empty:
            break
    setup_seconds = time.monotonic() - started
    latencies, failures = asyncio.run(probe(args.port, args.page, args.seconds))
    totals = {"opened_at_start": opened, "setup_seconds": round(setup_seconds, 1)}
    stop_requested.set()
    for _ in workers:
        try:
            for key, value in results.get(timeout=20).items():
                totals[key] = totals.get(key, 0) + value
        except queue.Empty:
            break
    for worker in workers:
        worker.terminate()
        worker.join()
    return summary(latencies, failures, **totals)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["pages", "chat", "hold"])
    parser.add_argument("port", type=int)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--page", default="/")
    parser.add_argument("--submit", action="store_true")
    parser.add_argument("--count", type=int, default=32)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--out", default="/dev/null")
    parser.add_argument("--idle", type=int, default=20000)
    parser.add_argument("--slow", type=int, default=2000)
    args = parser.parse_args()
    raise_file_limit()
    if args.mode == "hold":
        figures = hold(args)
    else:
        figures = asyncio.run({"pages": pages, "chat": chat}[args.mode](args))
    print(json.dumps(figures), flush=True)


if __name__ == "__main__":
    main()
