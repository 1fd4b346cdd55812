"""A strict reading of HTTP/1.1 messages (RFC 9112, RFC 9110 §5), for telling whether a
fuzzed request or answer is well-formed: CRLF line ends only, token names, field values of
visible characters, space or tab, no obs-fold, one Host in a request, a framing that is exactly
chunked or one length, a chunked body of hexadecimal sizes and well-formed extensions and
trailers. `first_faulty_request` and `answer_fault` never raise."""
import re

TOKEN = rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+"
FIELD_LINE = re.compile(rb"(" + TOKEN + rb"):[ \t]*((?:[\x21-\x7e\x80-\xff]+(?:[ \t]+"
                        rb"[\x21-\x7e\x80-\xff]+)*)?)[ \t]*")
REQUEST_LINE = re.compile(TOKEN + rb" [\x21-\x7e]+ HTTP/1\.[01]")
STATUS_LINE = re.compile(rb"HTTP/1\.[01] ([0-9]{3}) [\t \x21-\x7e\x80-\xff]*")
QUOTED = rb'"(?:[\t \x21\x23-\x5b\x5d-\x7e\x80-\xff]|\\[\t \x21-\x7e\x80-\xff])*"'
CHUNK_LINE = re.compile(rb"([0-9A-Fa-f]+)(?:[ \t]*;[ \t]*" + TOKEN + rb"(?:[ \t]*=[ \t]*(?:"
                        + TOKEN + rb"|" + QUOTED + rb"))?)*")
TOKEN_LIST = re.compile(TOKEN + rb"(?:[ \t]*,[ \t]*" + TOKEN + rb")*")
HOST = re.compile(rb"[A-Za-z0-9\-._~%!$&'()*+,;=]*(?::[0-9]*)?")


class Faulty(Exception):
    pass


class Incomplete(Faulty):
    """The bytes end before the message does."""


def _line(data, pos):
    end = data.find(b"\r\n", pos)
    if end < 0:
        if b"\n" in data[pos:] or b"\r" in data[pos:-1]:
            raise Faulty("bare CR or LF")
        raise Incomplete("no CRLF")
    line = data[pos:end]
    if b"\n" in line or b"\r" in line:
        raise Faulty("bare CR or LF")
    return line, end + 2


def _head(data, pos, start):
    """(fields, position after the head); start is a compiled pattern for the first line."""
    line, pos = _line(data, pos)
    m = start.fullmatch(line)
    if not m:
        raise Faulty("start line")
    fields = []
    while True:
        line, pos = _line(data, pos)
        if not line:
            return m, fields, pos
        field = FIELD_LINE.fullmatch(line)
        if not field:
            raise Faulty("field line")
        fields.append((field.group(1).lower(), field.group(2)))


def _framing(fields):
    codings = [c.strip().lower() for n, v in fields if n == b"transfer-encoding"
               for c in v.split(b",")]
    lengths = [v.strip() for n, v in fields if n == b"content-length" for v in v.split(b",")]
    if codings and lengths:
        raise Faulty("Transfer-Encoding and Content-Length")
    if codings:
        if codings != [b"chunked"]:
            raise Faulty("transfer coding")
        return "chunked", 0
    if lengths:
        if len(set(lengths)) != 1 or not lengths[0].isdigit():
            raise Faulty("Content-Length")
        return "length", int(lengths[0])
    return "none", 0


def _chunked(data, pos):
    while True:
        line, pos = _line(data, pos)
        m = CHUNK_LINE.fullmatch(line)
        if not m:
            raise Faulty("chunk line")
        size = int(m.group(1), 16)
        if size == 0:
            break
        if len(data) < pos + size + 2:
            raise Incomplete("short chunk")
        if data[pos + size:pos + size + 2] != b"\r\n":
            raise Faulty("chunk data")
        pos += size + 2
    while True:
        line, pos = _line(data, pos)
        if not line:
            return pos
        if not FIELD_LINE.fullmatch(line):
            raise Faulty("trailer field")


def _request(data, pos):
    _, fields, pos = _head(data, pos, REQUEST_LINE)
    hosts = [v for n, v in fields if n == b"host"]
    if len(hosts) != 1 or not HOST.fullmatch(hosts[0]):
        raise Faulty("Host")
    for name, value in fields:
        if name == b"connection" and not re.fullmatch(TOKEN_LIST, value):
            raise Faulty("Connection")
    kind, length = _framing(fields)
    if kind == "chunked":
        return _chunked(data, pos)
    if len(data) < pos + length:
        raise Incomplete("short body")
    return pos + length


def first_faulty_request(data):
    """(index, "malformed" or "incomplete") of the first request of `data` that is not
    well-formed, or None when all are."""
    pos, index = 0, 0
    while pos < len(data):
        try:
            pos = _request(data, pos)
        except Incomplete:
            return index, "incomplete"
        except Faulty:
            return index, "malformed"
        index += 1
    return None


def answer_fault(data):
    """Where an answer is not well-formed: None when data is interim answers, then one final
    answer, complete, and nothing more; "head" when a head or the framing is at fault,
    "incomplete" when the bytes end inside a head; "body" when the body is at fault."""
    pos = 0
    try:
        while True:
            m, fields, pos = _head(data, pos, STATUS_LINE)
            status = int(m.group(1))
            if status >= 200:
                break
            if fields and any(n in (b"content-length", b"transfer-encoding") for n, _ in fields):
                raise Faulty("framing of an interim answer")
        kind, length = _framing(fields)
    except Incomplete:
        return "incomplete"
    except Faulty:
        return "head"
    try:
        if status in (204, 304):
            end = pos
        elif kind == "chunked":
            end = _chunked(data, pos)
        elif kind == "length":
            end = pos + length
        else:
            end = len(data)
        return None if end == len(data) else "body"
    except Faulty:
        return "body"
