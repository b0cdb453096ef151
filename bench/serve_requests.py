#!/usr/bin/env python3
"""Requests to a running `dat-tool serve`, for bench/serve_bench.sh.

    serve_requests.py ADDRESS entries N OUT    pages of 100 entries of container 0, any page and
                                               filter, after one that builds the table: each
                                               request's time into OUT, one per line (seconds)
    serve_requests.py ADDRESS tiles N OUT      map tiles of container 0 at every zoom, none asked
                                               twice, after the first: each one's time into OUT
    serve_requests.py ADDRESS every            one request of every page kind and API route

Over one kept-alive connection (http.client); the time is the request's, answer read whole."""
import http.client
import json
import random
import sys
import time
import urllib.parse


class Client:
    def __init__(self, address):
        url = urllib.parse.urlsplit(address)
        self.host, self.port = url.hostname, url.port
        self.conn = http.client.HTTPConnection(self.host, self.port, timeout=120)

    def get(self, path, ok=(200,)):
        start = time.perf_counter()
        self.conn.request("GET", path, headers={"Host": f"{self.host}:{self.port}"})
        response = self.conn.getresponse()
        body = response.read()
        elapsed = time.perf_counter() - start
        if response.status not in ok:
            raise SystemExit(f"GET {path}: {response.status} {body[:200]!r}")
        return body, elapsed


def entries(client, n, out):
    first = json.loads(client.get("/api/containers/0/entries?limit=100")[0])
    total = first["total"]
    types = [t["type"] for t in first.get("types", [])] or [None]
    rng = random.Random(1)
    times = []
    for i in range(n):
        query = {"limit": 100, "offset": rng.randrange(0, max(total - 100, 1))}
        kind = i % 3
        if kind == 1 and types[0] is not None:
            query["type"] = f"0x{rng.choice(types):X}"
            query["offset"] = 0
        elif kind == 2:
            low = rng.randrange(0x01000000, 0x7F000000)
            query["ids"] = f"0x{low:08X}-0x{low + 0x00FFFFFF:08X}"
            query["offset"] = 0
        times.append(client.get("/api/containers/0/entries?" + urllib.parse.urlencode(query))[1])
    with open(out, "w") as f:
        f.write("".join(f"{t:.6f}\n" for t in times))


def tiles(client, n, out):
    extent = json.loads(client.get("/api/containers/0/map")[0])
    size = extent["tile_size"]
    wanted = []
    for z in range(extent["max_zoom"] + 1):
        cols = max(1, -(-extent["width"] * 2 ** z // size))
        rows = max(1, -(-extent["height"] * 2 ** z // size))
        wanted += [(z, x, y) for x in range(cols) for y in range(rows)]
    rng = random.Random(2)
    rng.shuffle(wanted)
    client.get("/api/containers/0/map/0/0/0")
    wanted = [t for t in wanted if t != (0, 0, 0)][:n]
    times = [client.get(f"/api/containers/0/map/{z}/{x}/{y}")[1] for z, x, y in wanted]
    with open(out, "w") as f:
        f.write("".join(f"{t:.6f}\n" for t in times))


def every(client):
    for path in ("/", "/assets/app.js", "/assets/app.css", "/api/containers", "/api/containers/0/meta",
                 "/api/containers/0/entries?limit=1000", "/api/containers/0/entries?offset=250000&limit=100"):
        client.get(path)
    listed = json.loads(client.get("/api/containers/0/entries?limit=1000")[0])["entries"]
    for e in listed[:50]:
        entry = f"/api/containers/0/entries/0x{e['id_hex']}"
        client.get(entry)
        client.get(entry + "/head")
        client.get(entry + "/record")
        client.get(entry + "/payload")
        client.get(entry + "/native", ok=(200, 404, 500))
    blocks = json.loads(client.get("/api/containers/0/map")[0])
    for z in range(blocks["max_zoom"] + 1):
        client.get(f"/api/containers/0/map/{z}/0/0")
    for e in listed:
        if e["id"] & 0xFFFF == 0xFFFF:  # a landblock's terrain record
            lb = e["id"] & 0xFFFF0000
            client.get(f"/api/containers/0/landblock/0x{lb:08X}")
            client.get(f"/api/containers/0/landblock/0x{lb:08X}/picture")
            break
    client.get("/api/containers/0/search?q=a", ok=(200, 400))
    client.get("/api/containers/0/spells", ok=(200, 404, 500))
    client.get("/api/diff?old=0&new=0")


def main():
    client = Client(sys.argv[1])
    what = sys.argv[2]
    if what == "entries":
        entries(client, int(sys.argv[3]), sys.argv[4])
    elif what == "tiles":
        tiles(client, int(sys.argv[3]), sys.argv[4])
    else:
        every(client)


if __name__ == "__main__":
    main()
