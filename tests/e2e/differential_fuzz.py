"""A bounded mutation fuzzer for the differential tests: valid requests (and, through the core,
valid answers) with small damage at the framing level. Case i of a seed is made by its own
random generator, so one case can be replayed from its name (fuzz-<seed>-<i>)."""
import random

from differential import Case
from differential_cases import CHUNKED_HEAD, CONTINUE, TARGET, answer, head, req, whole

BASE_REQUESTS = [
    req(),
    req(b"Content-Length: 5", b"X-A: 1", body=b"hello"),
    req(b"Transfer-Encoding: chunked", b"X-A: 1",
        body=b"5;e=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"),
    req(b"Connection: keep-alive, X-Hop", b"X-Hop: 1") + req(b"Content-Length: 2", body=b"ab"),
]
BASE_ANSWERS = [
    whole(b"200 OK", b"Content-Type: application/json", body=b'{"list":[]}'),
    CHUNKED_HEAD + b"5;e=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
    CONTINUE + whole(),
    head(b"204 No Content"),
]
INSERTED = [b"\r", b"\n", b" ", b"\t", b"\x00", b",", b";"]


def protected(data):
    """The positions of the request targets and the spaces around them (left alone: both must
    forward the same query)."""
    keep, at = set(), data.find(TARGET)
    while at >= 0:
        keep.update(range(at - 1, at + len(TARGET) + 1))  # with the spaces around
        at = data.find(TARGET, at + 1)
    return keep


def mutate(data, rng, requests=False):
    """One to three mutations: a bit flip, an insertion of a framing byte, a duplicated or a
    deleted line. In requests the targets stay as they are."""
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        op = rng.choice(("flip", "insert", "insert", "duplicate", "delete"))
        keep = protected(bytes(data)) if requests else set()
        spots = [i for i in range(len(data)) if i not in keep] or [0]
        at = rng.choice(spots)
        if op == "flip":
            data[at] ^= 1 << rng.randrange(8)
        elif op == "insert":
            data[at:at] = rng.choice(INSERTED)
        else:
            lines = bytes(data).split(b"\r\n")
            i = rng.randrange(1, len(lines)) if len(lines) > 1 else 0
            if op == "duplicate":
                lines.insert(i, lines[i])
            elif not any(TARGET in line for line in lines[i:i + 1]):
                del lines[i]
            data = bytearray(b"\r\n".join(lines))
    return bytes(data)


def fuzz_cases(seed, count):
    cases = []
    for i in range(count):
        rng = random.Random(f"{seed}-{i}")
        name = f"fuzz-{seed}-{i}"
        if rng.random() < 0.7:
            base = rng.choice(BASE_REQUESTS)
            cases.append(Case(name, [mutate(base, rng, requests=True)]))
        else:
            damaged = mutate(rng.choice(BASE_ANSWERS), rng)
            cases.append(Case(name, [req(), req()],
                              lambda index, head, damaged=damaged: [damaged]
                              if index == 0 else [whole()], answer=damaged))
    return cases
