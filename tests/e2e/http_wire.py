"""HTTP/1.1 messages read back from raw bytes, for tests that look at what crossed a connection.

`split_messages` cuts a byte stream into requests or answers the way a careful recipient frames
them (RFC 9112 §6: Transfer-Encoding ending in chunked, else Content-Length, else none for a
request and close-delimited for an answer; no body for 1xx, 204 and 304). It never raises: bytes
it cannot frame are returned as the rest. `chunked_end` tells a live reader where a chunked body
ends."""
import re
from dataclasses import dataclass, field

LINE_END = re.compile(rb"\r?\n")


@dataclass
class Message:
    start: bytes                    # the request line or status line, without its line end
    fields: list = field(default_factory=list)    # [(name, value)] as sent, values trimmed
    framing: str = "none"           # "length", "chunked", "close" or "none"
    body: bytes = b""               # the body after removing the chunked coding
    trailers: list = field(default_factory=list)  # [(name, value)] of a chunked body
    complete: bool = True           # False when the bytes ended inside the body

    @property
    def status(self):
        """The status code of an answer (None when the line has none)."""
        parts = self.start.split(b" ", 2)
        if len(parts) >= 2 and parts[1].isdigit() and len(parts[1]) == 3:
            return int(parts[1])
        return None

    def values(self, name):
        """The values of the fields of this name (bytes, any letter case)."""
        name = name.lower()
        return [v for n, v in self.fields if n.lower() == name]


def _read_line(data, pos):
    """(line, position after its end) or (None, pos) when no line end follows."""
    m = LINE_END.search(data, pos)
    if not m:
        return None, pos
    return data[pos:m.start()], m.end()


def read_head(data, pos=0):
    """(start line, fields, position after the head) or None while the head is incomplete.
    A continuation line (obs-fold) is joined to the field before it with one space."""
    start, pos = _read_line(data, pos)
    if start is None:
        return None
    fields = []
    while True:
        line, after = _read_line(data, pos)
        if line is None:
            return None
        pos = after
        if line == b"":
            return start, fields, pos
        if line[:1] in (b" ", b"\t") and fields:
            name, value = fields[-1]
            fields[-1] = (name, (value + b" " + line.strip(b" \t")).strip(b" \t"))
            continue
        name, _, value = line.partition(b":")
        fields.append((name, value.strip(b" \t")))


def _chunked(data, pos):
    """(body, trailers, end) of a chunked body starting at pos; end None when incomplete,
    -1 when malformed (body and trailers are then what was read so far)."""
    body = b""
    while True:
        line, after = _read_line(data, pos)
        if line is None:
            return body, [], None
        size_text = line.split(b";", 1)[0].strip(b" \t")
        if not size_text or not re.fullmatch(rb"[0-9a-fA-F]+", size_text):
            return body, [], -1
        size = int(size_text, 16)
        pos = after
        if size == 0:
            break
        if len(data) < pos + size + 2:
            return body + data[pos:pos + size], [], None
        body += data[pos:pos + size]
        pos += size
        if data[pos:pos + 2] == b"\r\n":
            pos += 2
        elif data[pos:pos + 1] == b"\n":
            pos += 1
        else:
            return body, [], -1
    trailers = []
    while True:
        line, after = _read_line(data, pos)
        if line is None:
            return body, trailers, None
        pos = after
        if line == b"":
            return body, trailers, pos
        name, _, value = line.partition(b":")
        trailers.append((name, value.strip(b" \t")))


def chunked_end(data, pos):
    """Where the chunked body that starts at pos ends: an index, None while incomplete, -1 when
    it is malformed."""
    return _chunked(data, pos)[2]


def framing_of(fields, is_request, status=None):
    """How the body of a message with these fields is delimited: (kind, length)."""
    if not is_request and status is not None and (100 <= status < 200 or status in (204, 304)):
        return "none", 0
    codings = [c.strip().lower() for n, v in fields if n.lower() == b"transfer-encoding"
               for c in v.split(b",") if c.strip()]
    if codings:
        if codings[-1] == b"chunked":
            return "chunked", 0
        return ("none", 0) if is_request else ("close", 0)
    lengths = [v for n, v in fields if n.lower() == b"content-length"]
    if lengths and lengths[0].isdigit():
        return "length", int(lengths[0])
    return ("none", 0) if is_request else ("close", 0)


def split_messages(data, is_request):
    """([Message], rest): the messages that data holds, in order, and the bytes that could not
    be framed as one (an incomplete head, or anything after a malformed body)."""
    messages, pos = [], 0
    while pos < len(data):
        head = read_head(data, pos)
        if head is None:
            break
        start, fields, body_at = head
        message = Message(start=start, fields=fields)
        kind, length = framing_of(fields, is_request, message.status if not is_request else None)
        message.framing = kind
        if kind == "length":
            message.body = data[body_at:body_at + length]
            message.complete = len(message.body) == length
            end = min(len(data), body_at + length)
        elif kind == "chunked":
            message.body, message.trailers, end = _chunked(data, body_at)
            if end is None or end == -1:
                message.complete = False
                messages.append(message)
                return messages, data[body_at:] if end == -1 else b""
        elif kind == "close":
            message.body, end = data[body_at:], len(data)
        else:
            end = body_at
        messages.append(message)
        pos = end
    return messages, data[pos:]
