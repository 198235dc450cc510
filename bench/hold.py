#!/usr/bin/env python3
"""Holds many idle keep-alive connections open against an HTTP server.

Each connection sends one GET and reads its answer, then stays open and silent. The script prints
one line "held=<n> failed=<n> first_error=<text>" once all are opened, then obeys commands on
standard input: "check" sends one more GET on every held connection and prints "alive=<n>";
end of input closes everything and exits.
"""

import argparse
import asyncio
import resource
import sys


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        target = hard if hard != resource.RLIM_INFINITY else 1 << 20
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
        except (ValueError, OSError):
            pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


async def exchange(reader, writer, request):
    """Sends the request and reads one answer; returns its status code."""
    writer.write(request)
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return status


async def open_one(host, port, request, gate, held, errors):
    async with gate:
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 30)
            status = await asyncio.wait_for(exchange(reader, writer, request), 30)
            if status != 200:
                raise RuntimeError(f"status {status}")
            held.append((reader, writer))
        except Exception as e:  # every failure is counted and the first one reported
            errors.append(f"{type(e).__name__}: {e}".rstrip(": "))
            if writer is not None:
                writer.close()


async def check(held, request):
    async def one(pair):
        try:
            return await asyncio.wait_for(exchange(pair[0], pair[1], request), 30) == 200
        except Exception:
            return False

    results = []
    # In slices, so that the server is not handed every request in the same instant.
    for i in range(0, len(held), 500):
        results += await asyncio.gather(*(one(p) for p in held[i : i + 500]))
    return sum(results)


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", default="/v1/health")
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--parallel", type=int, default=200)
    args = parser.parse_args()

    limit = raise_fd_limit()
    count = min(args.count, max(0, limit - 64))
    request = (f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n\r\n").encode()
    held, errors = [], []
    gate = asyncio.Semaphore(args.parallel)
    await asyncio.gather(
        *(open_one(args.host, args.port, request, gate, held, errors) for _ in range(count))
    )
    first = errors[0].replace(" ", "_") if errors else "-"
    print(f"held={len(held)} failed={len(errors) + args.count - count} "
          f"fd_limit={limit} first_error={first}", flush=True)

    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        if line.strip() == "check":
            print(f"alive={await check(held, request)}", flush=True)
    for _, writer in held:
        writer.close()


if __name__ == "__main__":
    asyncio.run(main())
