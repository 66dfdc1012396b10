#!/usr/bin/env python3
"""Writes the seed corpus of the request fuzzer into request_corpus/ beside this file.

A seed whose first byte is below 0x80 is a document as it is (the rest of the
seed). A first byte 0x80 | tail << 5 | e (e at most 20) makes the document
from the rest: its last `tail` bytes (0 to 3) follow the other bytes repeated
2^e times (see make_document in request_fuzzer.cpp). The seeds put runs of plain bytes and
escaped bytes across the 16- and 32-byte blocks and the 64-byte stretches of
the serializer, the runtime's 64 KiB send buffer and the 1 MiB pieces sent
from the document itself. Run it again after
changing a shape here; the files it writes are kept in the repository.
"""
import os
import sys

RAW = b"\x00"
BUFFER = 65536
LONGEST_PIECE = 16 * BUFFER
SPECIALS = [b"&", b"<", b">", b"\r", b"\n", b"\xe9", b"\x80", b"\xff"]


def repeated(head, exponent, tail=b""):
    assert len(tail) <= 3 and exponent <= 20
    return bytes([0x80 | len(tail) << 5 | exponent]) + head + tail


def exponent_for(length, head):
    """Smallest e with len(head) * 2^e >= length, at most 20."""
    e = 0
    while len(head) << e < length and e < 20:
        e += 1
    return e


def seeds():
    yield "empty", RAW
    yield "nul_only", RAW + b"\x00"
    yield "nul_inside", RAW + b"before\x00after&<>"
    yield "simple", RAW + b'<computer name="pc-01"/>'
    yield "escaping_table", RAW + b"a&b<c>d\re\nf\tg\"h\xe9i\x80j\xffk\x7f\x01l"
    yield "every_byte", RAW + bytes(range(1, 256))
    yield "every_byte_with_nul", RAW + bytes(range(256)) + b"tail"
    yield "latin1_text", RAW + "<p>Équipe élève café crème à l'école, façade, naïve</p>\r\n".encode("latin-1") * 8
    yield "xml_lines", RAW + b"<?xml version=\"1.0\"?>\r\n<a>\r\n\t<b x='1'>caf\xe9 &amp; co</b>\r\n</a>\r\n" * 8
    # Around the blocks and the stretches: a special byte at their ends and
    # just after them, at the start and at the end of the text.
    for n in (0, 1, 14, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 129):
        for special in (b"&", b"\xe9", b"\n"):
            name = "plain_%d_then_%02x" % (n, special[0])
            yield name, RAW + b"x" * n + special + b"y" * (n % 7)
    yield "only_specials_47", RAW + b"&\xe9<\n>\r" * 8 + b"&"
    # Long documents from short seeds: around the send buffer and the longest
    # piece sent from the document, plain and with a special byte at the end.
    for length in (BUFFER // 2, BUFFER, 2 * BUFFER, LONGEST_PIECE, LONGEST_PIECE + BUFFER):
        for head in (b"x", b"abcdefg", b"0123456789abcdef", b"0123456789abcdefg"):
            for tail in (b"", b"&", b"\xe9\x00z"):
                name = "run_%d_of_%d%s" % (length, len(head), "_" + tail[:1].hex() if tail else "")
                yield name, repeated(head, exponent_for(length, head), tail)
    # Dense escapes over several buffers.
    for special in SPECIALS:
        yield "dense_%02x" % special[0], repeated(b"a" + special, 17)
    yield "latin1_long", repeated("élève à l'école\n".encode("latin-1"), 16)


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "request_corpus")
    os.makedirs(out, exist_ok=True)
    names = set()
    for name, data in seeds():
        if name in names:
            sys.exit("seed name used twice: " + name)
        names.add(name)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(names), out))


if __name__ == "__main__":
    main()
