"""The differential cases: raw requests and answers at the edges of HTTP/1.1 framing, each sent
the same way through nginx and through nimbrel (see differential.py). Every request asks for
GET /core/node?query=%7B%7D (or another query whose form encoding nimbrel keeps unchanged), so
both proxies forward the same target."""
from differential import AwaitAnswer, AwaitCore, Case, Leave, Wait
from stand_in_core import CLOSE, EARLY, HOLD, RESET, ok_answer

TARGET = b"/core/node?query=%7B%7D"
SMUGGLED_TARGET = b"/core/node?query=%7B%22smuggled%22%3A1%7D"


def req(*fields, body=b"", target=TARGET, line=None, host=b"Host: t"):
    """A request: its line (GET TARGET HTTP/1.1 unless given), Host, the fields, the body."""
    lines = [line or b"GET " + target + b" HTTP/1.1"]
    if host:
        lines.append(host)
    return b"\r\n".join(lines + list(fields)) + b"\r\n\r\n" + body


PLAIN = req()
PADDED = req(b"X-Pad: " + b"p" * 3000)
SMUGGLED = req(target=SMUGGLED_TARGET)
CHUNKED = b"Transfer-Encoding: chunked"


def te(value, body=b"3\r\nabc\r\n0\r\n\r\n", *more):
    """A request whose Transfer-Encoding field line is `value` (the whole line), then the body."""
    return req(value, *more, body=body)


def smuggle_te(line):
    """A Transfer-Encoding obfuscation whose body, read as chunked, is empty and, read as none,
    is a second request: a proxy that disagrees with the core forwards the second one."""
    return req(line, body=b"0\r\n\r\n" + SMUGGLED)


def answer(*steps):
    """A core that answers every request with these steps."""
    return lambda index, head: list(steps)


def first(*steps):
    """A core that answers the first request with these steps, the others plainly."""
    return lambda index, head: list(steps) if index == 0 else [ok_answer(index)]


def head(status=b"200 OK", *fields, length=None):
    """An answer head of the core (with its X-Core marker); Content-Length when length given."""
    lines = [b"HTTP/1.1 " + status, b"X-Core: 0"] + list(fields)
    if length is not None:
        lines.append(b"Content-Length: %d" % length)
    return b"\r\n".join(lines) + b"\r\n\r\n"


def whole(status=b"200 OK", *fields, body=b"hello"):
    return head(status, *fields, length=len(body)) + body


CHUNKED_HEAD = head(b"200 OK", b"Transfer-Encoding: chunked")
INTERIM_103 = b"HTTP/1.1 103 Early Hints\r\nX-Core: 1xx\r\nLink: </a.css>; rel=preload\r\n\r\n"
CONTINUE = b"HTTP/1.1 100 Continue\r\nX-Core: 1xx\r\n\r\n"
PROCESSING = b"HTTP/1.1 102 Processing\r\nX-Core: 1xx\r\n\r\n"
SWITCHING = b"HTTP/1.1 101 Switching Protocols\r\nX-Core: 1xx\r\nUpgrade: websocket\r\n" \
            b"Connection: Upgrade\r\n\r\n"
STALL = answer(HOLD)
LENGTH_THEN_STALL = answer(head(length=10) + b"hello", HOLD)
HEAD_THEN_STALL = answer(CHUNKED_HEAD + b"5\r\nhello\r\n", HOLD)


# ---- requests: body framing and smuggling --------------------------------------------------------

SMUGGLING = [
    Case("cl.te", [req(b"Content-Length: 6", CHUNKED, body=b"0\r\n\r\nX" + PLAIN)]),
    Case("te.cl", [req(CHUNKED, b"Content-Length: 3", body=b"1\r\nZ\r\n0\r\n\r\n" + PLAIN)]),
    Case("te.cl smuggled in a chunk",
         [req(CHUNKED, b"Content-Length: 4",
              body=b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMUGGLED), SMUGGLED))]),
    Case("te Chunked", [te(b"Transfer-Encoding: Chunked")]),
    Case("te CHUNKED", [te(b"Transfer-Encoding: CHUNKED")]),
    Case("te without space", [te(b"Transfer-Encoding:chunked")]),
    Case("te with spaces around", [te(b"Transfer-Encoding:   chunked   ")]),
    Case("te with tab", [te(b"Transfer-Encoding:\tchunked")]),
    Case("te space before colon", [smuggle_te(b"Transfer-Encoding : chunked")]),
    Case("te name with tab", [smuggle_te(b"Transfer-Encoding\t: chunked")]),
    Case("te first line folded", [req(b" Transfer-Encoding: chunked", b"X-A: 1",
                                      body=b"0\r\n\r\n" + SMUGGLED)]),
    Case("te obs-fold value", [smuggle_te(b"Transfer-Encoding:\r\n chunked")]),
    Case("te after obs-fold", [req(b"X-A: 1\r\n Transfer-Encoding: chunked",
                                   body=b"0\r\n\r\n" + SMUGGLED)]),
    Case("te chunked then x", [te(CHUNKED, b"3\r\nabc\r\n0\r\n\r\n", b"Transfer-Encoding: x")]),
    Case("te x then chunked", [te(b"Transfer-Encoding: x", b"3\r\nabc\r\n0\r\n\r\n", CHUNKED)]),
    Case("te chunked twice", [te(CHUNKED, b"3\r\nabc\r\n0\r\n\r\n", CHUNKED)]),
    Case("te chunked, chunked", [req(b"Transfer-Encoding: chunked, chunked", body=SMUGGLED)]),
    Case("te chunked, identity", [smuggle_te(b"Transfer-Encoding: chunked, identity")]),
    Case("te identity, chunked", [te(b"Transfer-Encoding: identity, chunked")]),
    Case("te gzip, chunked", [te(b"Transfer-Encoding: gzip, chunked")]),
    Case("te gzip", [req(b"Transfer-Encoding: gzip", body=SMUGGLED)]),
    Case("te identity", [req(b"Transfer-Encoding: identity", body=SMUGGLED)]),
    Case("te xchunked", [req(b"Transfer-Encoding: xchunked", body=SMUGGLED)]),
    Case("te chunkedx", [req(b"Transfer-Encoding: chunkedx", body=SMUGGLED)]),
    Case("te quoted", [req(b'Transfer-Encoding: "chunked"', body=SMUGGLED)]),
    Case("te with parameter", [te(b"Transfer-Encoding: chunked;q=1")]),
    Case("te with vertical tab", [smuggle_te(b"Transfer-Encoding: \x0bchunked")]),
    Case("te NUL in name", [smuggle_te(b"Transfer-Encoding\x00: chunked")]),
    Case("te NUL in value", [smuggle_te(b"Transfer-Encoding: chun\x00ked")]),
    Case("te CR in value", [smuggle_te(b"Transfer-Encoding: chunked\rX: y")]),
    Case("bare CR before te", [smuggle_te(b"X-A: 1\rTransfer-Encoding: chunked")]),
    Case("bare LF before te", [smuggle_te(b"X-A: 1\nTransfer-Encoding: chunked")]),
    Case("te underscore", [req(b"Transfer_Encoding: chunked", b"Content-Length: 5",
                               body=b"0\r\n\r\n")]),
    Case("te in HTTP/1.0", [req(CHUNKED, line=b"GET " + TARGET + b" HTTP/1.0",
                                body=b"3\r\nabc\r\n0\r\n\r\n")]),
    Case("te and cl in HTTP/1.0", [req(CHUNKED, b"Content-Length: 5",
                                       line=b"GET " + TARGET + b" HTTP/1.0",
                                       body=b"0\r\n\r\n" + SMUGGLED)]),
    Case("cl in HTTP/1.0", [req(b"Content-Length: 3", line=b"GET " + TARGET + b" HTTP/1.0",
                                body=b"abc")]),
    Case("cl list same", [req(b"Content-Length: 3, 3", body=b"abc")]),
    Case("cl list different", [req(b"Content-Length: 3, 4", body=b"abcd")]),
    Case("cl twice same", [req(b"Content-Length: 3", b"Content-Length: 3", body=b"abc")]),
    Case("cl twice different", [req(b"Content-Length: 3", b"Content-Length: 40",
                                    body=b"abc" + SMUGGLED)]),
    Case("cl plus sign", [req(b"Content-Length: +3", body=b"abc")]),
    Case("cl minus one", [req(b"Content-Length: -1", body=b"abc")]),
    Case("cl hex", [req(b"Content-Length: 0x3", body=b"abc")]),
    Case("cl fraction", [req(b"Content-Length: 3.0", body=b"abc")]),
    Case("cl spaces", [req(b"Content-Length:   3   ", body=b"abc")]),
    Case("cl overflow", [req(b"Content-Length: 18446744073709551619", body=b"abc")]),
    Case("cl trailing letter", [req(b"Content-Length: 3a", body=b"abc")]),
    Case("cl empty", [req(b"Content-Length: ", body=SMUGGLED)]),
    Case("cl obs-fold", [req(b"Content-Length:\r\n 3", body=b"abc")]),
    Case("cl over the body limit", [req(b"Content-Length: %d" % (1 << 21))]),
    Case("chunk size not hex", [req(CHUNKED, body=b"g\r\nabc\r\n0\r\n\r\n")]),
    Case("chunk size 0x", [req(CHUNKED, body=b"0x3\r\nabc\r\n0\r\n\r\n")]),
    Case("chunk size leading space", [req(CHUNKED, body=b" 3\r\nabc\r\n0\r\n\r\n")]),
    Case("chunk size trailing space", [req(CHUNKED, body=b"3 \r\nabc\r\n0\r\n\r\n")]),
    Case("chunk size negative", [req(CHUNKED, body=b"-3\r\nabc\r\n0\r\n\r\n")]),
    Case("chunk size overflow", [req(CHUNKED, body=b"1" + b"0" * 16 + b"3\r\nabc\r\n0\r\n\r\n")]),
    Case("chunk size leading zeros", [req(CHUNKED, body=b"0" * 30 + b"3\r\nabc\r\n0\r\n\r\n")]),
    Case("chunk data longer", [req(CHUNKED, body=b"3\r\nabcdef\r\n0\r\n\r\n")]),
    Case("chunk data without CRLF", [req(CHUNKED, body=b"3\r\nabc0\r\n\r\n")]),
    Case("chunk lines with bare LF", [req(CHUNKED, body=b"3\nabc\n0\n\n")]),
    Case("chunk missing final CRLF", [req(CHUNKED, body=b"3\r\nabc\r\n0\r\n")]),
    Case("chunk extension", [req(CHUNKED, body=b"3;name=value;x\r\nabc\r\n0;y=z\r\n\r\n")]),
    Case("chunk extension quoted CRLF",
         [req(CHUNKED, body=b'3;a="x\r\n0\r\n\r\n' + SMUGGLED + b'"\r\nabc\r\n0\r\n\r\n')]),
    Case("chunk extension of 1 MiB",
         [req(CHUNKED, body=b"3;" + b"e" * (1 << 20) + b"\r\nabc\r\n0\r\n\r\n")]),
    Case("trailer fields become no header fields",
         [req(CHUNKED, body=b"3\r\nabc\r\n0\r\nHost: evil.example\r\nAuthorization: x\r\n"
                            b"X-Forwarded-For: 6.6.6.6\r\n\r\n")]),
    Case("trailer with framing fields",
         [req(CHUNKED, body=b"3\r\nabc\r\n0\r\nContent-Length: 40\r\n"
                            b"Transfer-Encoding: chunked\r\n\r\n")]),
    Case("trailer section of 2 MiB",
         [req(CHUNKED, body=b"3\r\nabc\r\n0\r\n" + b"X-T: 1\r\n" * (1 << 18) + b"\r\n")]),
    Case("trailer with obs-fold", [req(CHUNKED, body=b"0\r\nX-T: 1\r\n 2\r\n\r\n")]),
    Case("body over the limit, chunked",
         [req(CHUNKED, body=b"%x\r\n%s\r\n0\r\n\r\n" % ((1 << 20) + 1, b"a" * ((1 << 20) + 1)))]),
]

# ---- requests: heads ----------------------------------------------------------------------------

HEADS = [
    Case("plain", [PLAIN]),
    Case("absolute form", [req(target=b"http://t" + TARGET)]),
    Case("absolute form other host", [req(target=b"http://other.example" + TARGET)]),
    Case("no Host", [req(host=None)]),
    Case("two Host fields", [req(b"Host: evil.example")]),
    Case("Host with slash", [req(host=b"Host: t/x")]),
    Case("HTTP/1.0 without Host", [req(host=None, line=b"GET " + TARGET + b" HTTP/1.0")]),
    Case("HTTP/1.2", [req(line=b"GET " + TARGET + b" HTTP/1.2")]),
    Case("HTTP/2.0", [req(line=b"GET " + TARGET + b" HTTP/2.0")]),
    Case("HTTP/0.9", [b"GET " + TARGET + b"\r\n"]),
    Case("lower-case version", [req(line=b"GET " + TARGET + b" http/1.1")]),
    Case("lower-case method", [req(line=b"get " + TARGET + b" HTTP/1.1")]),
    Case("two spaces in the line", [req(line=b"GET  " + TARGET + b" HTTP/1.1")]),
    Case("tab in the line", [req(line=b"GET\t" + TARGET + b" HTTP/1.1")]),
    Case("empty lines first", [b"\r\n\r\n" + PLAIN]),
    Case("bare LF line ends", [PLAIN.replace(b"\r\n", b"\n")]),
    Case("space in a name", [req(b"X A: 1")]),
    Case("line without colon", [req(b"X-A 1")]),
    Case("empty name", [req(b": 1")]),
    Case("obs-fold", [req(b"X-A: 1\r\n  2", b"X-B: 3")]),
    Case("NUL in a value", [req(b"X-A: a\x00b")]),
    Case("CR in a value", [req(b"X-A: a\rb")]),
    Case("DEL in a value", [req(b"X-A: a\x7fb")]),
    Case("obs-text in a value", [req(b"X-A: caf\xe9")]),
    Case("underscore in a name", [req(b"X_A: 1")]),
    Case("field of 60 KiB", [req(b"X-Big: " + b"a" * 60000)]),
    Case("field of 70000 bytes", [req(b"X-Big: " + b"a" * 70000)]),
    Case("Connection names a field", [req(b"Connection: keep-alive, X-Hop", b"X-Hop: 1")]),
    Case("hop-by-hop fields", [req(b"Keep-Alive: timeout=5", b"TE: trailers",
                                   b"Upgrade: websocket", b"Proxy-Connection: keep-alive",
                                   b"Trailer: X-T")]),
    Case("Connection close", [req(b"Connection: close")]),
    Case("X-Forwarded-For twice", [req(b"X-Forwarded-For: 10.0.0.1",
                                       b"X-Forwarded-For: 10.0.0.2")]),
    Case("Expect 100-continue", [req(b"Expect: 100-continue", b"Content-Length: 3"),
                                 AwaitAnswer(), b"abc"]),
    Case("Expect something else", [req(b"Expect: x-y", b"Content-Length: 3", body=b"abc")]),
    Case("POST", [req(line=b"POST " + TARGET + b" HTTP/1.1", body=b"")]),
    Case("other query parameters", [req(target=TARGET + b"&x=1&query=%5B%5D")]),
]

# ---- answers of the core -------------------------------------------------------------------------

ANSWERS = [
    Case("100 then 200", [PLAIN], answer(CONTINUE, whole())),
    Case("102 then 200", [PLAIN], answer(PROCESSING, whole())),
    Case("103 then 200", [PLAIN], answer(INTERIM_103, whole())),
    Case("six 103 then 200", [PLAIN, PLAIN], first(INTERIM_103 * 6, whole())),
    Case("fifty 100 then 200", [PLAIN], answer(CONTINUE * 50, whole())),
    Case("101 to a plain GET", [PLAIN, PLAIN], first(SWITCHING, b"x" * 10)),
    Case("101 then 200", [PLAIN, PLAIN], first(SWITCHING, whole())),
    Case("204 with Content-Length", [PLAIN, PLAIN],
         first(head(b"204 No Content", length=5))),
    Case("204 with a body", [PLAIN, PLAIN], first(head(b"204 No Content") + b"hello")),
    Case("304 with Content-Length", [PLAIN], answer(head(b"304 Not Modified", length=5))),
    Case("length and chunked", [PLAIN, PLAIN],
         first(head(b"200 OK", b"Transfer-Encoding: chunked", length=50)
               + b"5\r\nhello\r\n0\r\n\r\n")),
    Case("length list same", [PLAIN], answer(head(b"200 OK", b"Content-Length: 5, 5") + b"hello")),
    Case("length twice different", [PLAIN],
         answer(head(b"200 OK", b"Content-Length: 5", b"Content-Length: 6") + b"hello!")),
    Case("length with plus", [PLAIN], answer(head(b"200 OK", b"Content-Length: +5") + b"hello")),
    Case("transfer coding gzip", [PLAIN],
         answer(head(b"200 OK", b"Transfer-Encoding: gzip") + b"hello", CLOSE)),
    Case("close-delimited", [PLAIN], answer(head(b"200 OK") + b"hello", CLOSE)),
    Case("chunked with trailer", [PLAIN],
         answer(CHUNKED_HEAD + b"5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n")),
    Case("chunked with extension", [PLAIN],
         answer(CHUNKED_HEAD + b"5;a=b\r\nhello\r\n0\r\n\r\n")),
    Case("chunk size not hex", [PLAIN], answer(CHUNKED_HEAD + b"zz\r\nhello\r\n0\r\n\r\n")),
    Case("chunk size overflow", [PLAIN],
         answer(CHUNKED_HEAD + b"1" + b"0" * 16 + b"5\r\nhello\r\n0\r\n\r\n")),
    Case("obs-fold", [PLAIN], answer(head(b"200 OK", b"X-A: 1\r\n 2", length=5) + b"hello")),
    Case("bare LF", [PLAIN], answer(whole().replace(b"\r\n", b"\n"))),
    Case("NUL in a value", [PLAIN], answer(whole(b"200 OK", b"X-A: a\x00b"))),
    Case("space before colon", [PLAIN], answer(whole(b"200 OK", b"X-A : 1"))),
    Case("HTTP/1.0 answer", [PLAIN, PLAIN], first(whole().replace(b"HTTP/1.1", b"HTTP/1.0"))),
    Case("status 999", [PLAIN], answer(whole(b"999 Odd"))),
    Case("status of four digits", [PLAIN], answer(whole(b"2000 OK"))),
    Case("no reason phrase", [PLAIN], answer(whole(b"200"))),
    Case("hop-by-hop fields", [PLAIN],
         answer(whole(b"200 OK", b"Connection: X-Hop", b"X-Hop: 1", b"Keep-Alive: timeout=5",
                      b"Upgrade: h2c", b"Proxy-Connection: x", b"Trailer: X-Sum"))),
    Case("Connection close", [PLAIN, PLAIN], first(whole(b"200 OK", b"Connection: close"), CLOSE)),
    Case("field of 60 KiB", [PLAIN], answer(whole(b"200 OK", b"X-Big: " + b"a" * 60000))),
    Case("more than the length", [PLAIN, PLAIN], first(whole() + b"stray")),
    Case("stray answer when idle", [PLAIN, AwaitAnswer(), Wait(0.2), PLAIN],
         first(whole(), 0.05, whole(b"200 OK", body=b"stray"))),
    Case("pooled connection closed when idle", [PLAIN, AwaitAnswer(), Wait(0.2), PLAIN],
         first(whole(), 0.05, CLOSE)),
    Case("pooled connection reset when idle", [PLAIN, AwaitAnswer(), Wait(0.2), PLAIN],
         first(whole(), 0.05, RESET)),
    Case("early answer", [req(b"Content-Length: 10", body=b"12345"), AwaitCore(1), b"67890"],
         answer(EARLY, whole(b"413 Too Big"), CLOSE)),
    Case("early answer kept alive", [req(b"Content-Length: 10", body=b"12345"), AwaitCore(1),
                                     b"67890"], first(EARLY, whole())),
    Case("close before answering", [PLAIN], answer(CLOSE)),
    Case("reset before answering", [PLAIN], answer(RESET)),
    Case("close inside the head", [PLAIN], answer(b"HTTP/1.1 200 OK\r\nX-Core: 0\r\n", CLOSE)),
    Case("close inside the body", [PLAIN], answer(head(length=10) + b"hello", CLOSE)),
    Case("reset inside the body", [PLAIN], answer(head(length=10) + b"hello", 0.05, RESET)),
    Case("close inside a chunk", [PLAIN], answer(CHUNKED_HEAD + b"a\r\nhello", CLOSE)),
    Case("close before the last chunk", [PLAIN], answer(CHUNKED_HEAD + b"5\r\nhello\r\n", CLOSE)),
    Case("slow head", [PLAIN], answer(b"HTTP/1.1 200 OK\r\n", 0.2, b"X-Core: 0\r\n"
                                      b"Content-Length: 5\r\n\r\n", 0.2, b"hello")),
    Case("length body stalls", [PLAIN, AwaitCore(1), Wait(0.3), Leave("close")],
         LENGTH_THEN_STALL),
]
for c in ANSWERS:
    c.name = "answer " + c.name

# ---- callers that leave, pipelining --------------------------------------------------------------

DEPARTURES = [
    Case("leave inside the body", [req(b"Content-Length: 10", body=b"12345"), Wait(0.1),
                                   Leave("close")]),
    Case("leave inside a chunk", [req(CHUNKED, body=b"a\r\n12345"), Wait(0.1), Leave("close")]),
    Case("fin while the core is silent", [PLAIN, AwaitCore(1), Leave("fin")], STALL),
    Case("close while the core is silent", [PLAIN, AwaitCore(1), Leave("close")], STALL),
    Case("reset while the core is silent", [PLAIN, AwaitCore(1), Leave("reset")], STALL),
    Case("fin while the body stalls", [PLAIN, AwaitAnswer(70), Leave("fin")], HEAD_THEN_STALL),
    Case("close while the body stalls", [PLAIN, AwaitAnswer(70), Leave("close")], HEAD_THEN_STALL),
    Case("reset while the body stalls", [PLAIN, AwaitAnswer(70), Leave("reset")], HEAD_THEN_STALL),
    Case("fin during 1xx", [PLAIN, AwaitCore(1), Wait(0.1), Leave("fin")],
         answer(INTERIM_103, 0.5, INTERIM_103, HOLD)),
    # Four requests of 3 KiB: more than the proxy reads at once, so some stay in its socket.
    Case("fin after pipelined requests",
         [PADDED * 4, AwaitAnswer(70), Leave("fin")], HEAD_THEN_STALL),
    Case("close after pipelined requests",
         [PADDED * 4, AwaitAnswer(70), Leave("close")], HEAD_THEN_STALL),
    Case("fin after pipelined requests, length answer",
         [PADDED * 4, AwaitCore(1), Wait(0.2), Leave("fin")], LENGTH_THEN_STALL),
    Case("close after pipelined requests, length answer",
         [PADDED * 4, AwaitCore(1), Wait(0.2), Leave("close")], LENGTH_THEN_STALL),
    Case("close after small pipelined requests, length answer",
         [PLAIN * 4, AwaitCore(1), Wait(0.2), Leave("close")], LENGTH_THEN_STALL),
    Case("reset after pipelined requests",
         [PADDED * 4, AwaitAnswer(70), Leave("reset")], HEAD_THEN_STALL),
    Case("fin then a slow answer", [PLAIN, AwaitCore(1), Leave("fin"), Wait(0.5)],
         answer(0.3, whole())),
    Case("tls close_notify while the core is silent",
         [PLAIN, AwaitCore(1), Leave("tls")], STALL, tls=True),
    Case("tls fin while the core is silent", [PLAIN, AwaitCore(1), Leave("fin")], STALL, tls=True),
    Case("tls reset while the core is silent", [PLAIN, AwaitCore(1), Leave("reset")], STALL,
         tls=True),
    Case("tls close_notify while the body stalls", [PLAIN, AwaitAnswer(70), Leave("tls")],
         HEAD_THEN_STALL, tls=True),
]

PIPELINES = [
    Case("three pipelined", [PLAIN * 3]),
    Case("pipelined with bodies", [req(b"Content-Length: 3", body=b"abc")
                                   + req(CHUNKED, body=b"3\r\nabc\r\n0\r\n\r\n") + PLAIN]),
    Case("pipelined then malformed", [PLAIN + b"GET / HTTP/1.1\r\nHost: t\r\nX A: 1\r\n\r\n"
                                      + PLAIN]),
    Case("pipelined then Connection close", [PLAIN + req(b"Connection: close") + PLAIN]),
    Case("hundred pipelined", [PLAIN * 100]),
    Case("pipelined over slow answers", [PLAIN * 3], answer(0.1, whole())),
    Case("pipelined over tls", [PLAIN * 3], tls=True),
]

CASES = SMUGGLING + HEADS + ANSWERS + DEPARTURES + PIPELINES
