#!/usr/bin/env python3
"""Upload benchmark: the agent against curl and the loopback floor.

For each document (4 KiB, 1 MiB, 16 MiB and 128 MiB; ASCII, Latin-1-heavy, and
markup-dense: values that hold escaped tags on every line, with accented text)
the agent uploads it to a sink that answers "Success"; curl posts the very
request body the agent sent (curl --data-binary) to the same sink, and the
floor sends the agent's whole request bytes, header and body, with sendfile()
from a small C helper (sendfile_floor.c, built here with cc). The three runs
alternate. Prints the median wall time and the peak resident memory of each,
and the medians of the pairwise ratios agent/curl and agent/floor; first, what
fresh memory costs on the host (fresh_pages.c, built here too), which weighs
on the agent's reading of large documents.

    bench/upload_bench.py [--runs N] [--client build/client/client]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ANSWER_BODY = (
    b'<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope '
    b'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>'
    b'<ns1:setInventoryResponse xmlns:ns1="http://DefaultNamespace"><setInventoryReturn>Success'
    b'</setInventoryReturn></ns1:setInventoryResponse></soapenv:Body></soapenv:Envelope>')
ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: %d\r\n"
          b"Connection: close\r\n\r\n" % len(ANSWER_BODY)) + ANSWER_BODY


class Sink:
    """Reads each request whole, keeps the last one's header and body, answers Success."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d/axis/Plovik" % self.port
        self.last_head = self.last_body = None
        self.keep = False
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            data = bytearray()
            while b"\r\n\r\n" not in data:
                data += conn.recv(1 << 16)
            head, _, rest = bytes(data).partition(b"\r\n\r\n")
            length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:"))
            body = bytearray(rest)
            buf = bytearray(1 << 20)
            view = memoryview(buf)
            while len(body) < length:
                n = conn.recv_into(view)
                if not n:
                    break
                if self.keep:
                    body += view[:n]
                else:
                    body[0:0] = b""  # count only
                    length -= n
            if self.keep:
                self.last_head, self.last_body = head, bytes(body)
            conn.sendall(ANSWER)
            conn.close()


def measure(argv, cwd):
    """Wall seconds and peak RSS (KiB) of one run; fails on a non-zero exit.

    GNU time reports the peak of the measured program alone: a child forked
    straight from this process would count this process's memory too."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        run = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M"] + argv, cwd=cwd,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if run.returncode != 0:
            sys.exit("%s failed: %s" % (argv[0], run.stderr.decode(errors="replace")))
        return elapsed, int(report.read().split()[-1])


def markup_lines():
    """Inventory lines whose values hold escaped tags and accented Latin-1 text,
    as collected descriptions of devices do; the same lines on every run."""
    names = ["sda", "sdb1", "eth0", "wlan0", "cpu0", "dimm2", "usb3-1", "hdmi-a-1"]
    texts = ["Disque dur de l'élève", "Carte réseau intégrée", "Mémoire vive «DDR4»",
             "Contrôleur USB à 4 ports", "Écran à cristaux liquides", "Périphérique générique",
             "Processeur à 4 cœurs"]
    lines = []
    for i in range(997):
        lines.append('<property key="d%d">&lt;device name="%s" slot="%d"&gt;%s n° %d &amp; '
                     'co.&lt;/device&gt;</property>\n' % (i, names[i % len(names)], i % 13,
                                                          texts[i % len(texts)], i))
    return "".join(lines).encode("latin-1", "replace")


# The repeated unit of each kind of document.
KINDS = [
    ("ASCII", b"<item name=\"disk\" size=\"250\">Generic storage device &amp; controller</item>\n"),
    ("Latin-1", "<p>Équipe élève café crème à l'école, façade, naïve — œuvre</p>\n".encode("latin-1", "replace")),
    ("markup", markup_lines()),
]


def document(size, unit):
    """An XML-like document of exactly size bytes."""
    reps = size // len(unit) + 1
    return (b"<inventory>\n" + unit * reps)[:size]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--client", default=os.path.join(HERE, "..", "build", "client", "client"))
    args = parser.parse_args()
    for tool in ("curl", "/usr/bin/time", "cc"):
        if shutil.which(tool) is None:
            sys.exit("%s is not installed" % tool)
    sink = Sink()
    work = tempfile.mkdtemp(prefix="client-bench-")
    try:
        os.makedirs(os.path.join(work, "agent", "bin"))
        os.makedirs(os.path.join(work, "data"))
        shutil.copy(args.client, os.path.join(work, "agent", "bin", "client"))
        floor_bin = os.path.join(work, "sendfile_floor")
        subprocess.run(["cc", "-O2", "-o", floor_bin, os.path.join(HERE, "sendfile_floor.c")], check=True)
        pages_bin = os.path.join(work, "fresh_pages")
        subprocess.run(["cc", "-O2", "-o", pages_bin, os.path.join(HERE, "fresh_pages.c")], check=True)
        subprocess.run([pages_bin, "128"], check=True)
        sys.stdout.flush()
        print("%-16s %8s %8s %8s %6s %6s   %9s %8s %9s   %s" % (
            "document", "agent s", "curl s", "floor s", "a/curl", "a/floor",
            "agent MiB", "curl MiB", "floor MiB", "agent MiB - doc MiB"))
        for size, label in [(4 << 10, "4 KiB"), (1 << 20, "1 MiB"), (16 << 20, "16 MiB"), (128 << 20, "128 MiB")]:
            for kind, unit in KINDS:
                with open(os.path.join(work, "data", "collect-data.xml"), "wb") as f:
                    f.write(document(size, unit))
                agent = ["agent/bin/client", "-i", "-l", sink.url]
                sink.keep = True
                measure(agent, work)  # warm-up; records the request bytes
                sink.keep = False
                headers = [line.decode() for line in sink.last_head.split(b"\r\n")[1:]
                           if line.split(b":")[0].lower() in (b"content-type", b"soapaction")]
                body_path = os.path.join(work, "request-body")
                with open(body_path, "wb") as f:
                    f.write(sink.last_body)
                request_path = os.path.join(work, "request")
                with open(request_path, "wb") as f:
                    f.write(sink.last_head + b"\r\n\r\n" + sink.last_body)
                floor = [floor_bin, str(sink.port), request_path]
                # No "Expect: 100-continue" wait: the agent sends none either.
                curl = ["curl", "-s", "-o", "/dev/null", "-H", "Expect:", "--data-binary", "@" + body_path]
                for h in headers:
                    curl += ["-H", h]
                curl.append(sink.url)
                a, c, fl = [], [], []
                for _ in range(args.runs):
                    a.append(measure(agent, work))
                    c.append(measure(curl, work))
                    fl.append(measure(floor, work))

                def median_time(runs):
                    return statistics.median(t for t, _ in runs)

                def peak_mib(runs):
                    return max(r for _, r in runs) / 1024

                def median_ratio(others):
                    return statistics.median(x[0] / y[0] for x, y in zip(a, others))

                print("%-16s %8.4f %8.4f %8.4f %6.2f %6.2f   %9.1f %8.1f %9.1f   %+.1f" % (
                    label + " " + kind, median_time(a), median_time(c),
                    median_time(fl), median_ratio(c), median_ratio(fl), peak_mib(a), peak_mib(c),
                    peak_mib(fl), peak_mib(a) - size / (1 << 20)))
                sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
