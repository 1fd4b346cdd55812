"""The node query proxy end to end: GET /core/node through the real binary to a stand-in core
service (a Python HTTP server on 127.0.0.1) that records what it receives and answers as each
test tells it: the query rewrite, the forwarded request, the relayed answer (headers, error
statuses, chunked and event-stream bodies as they arrive, gzip), and the failure answers."""
import gzip
import http.client
import json
import re
import threading
import time
import urllib.parse

import pytest
import requests

from conftest import base_config, free_port, launch
from stand_in_core import Core, send

OID = "5c6121b9982d2073b1a828a1"
PROXY_ERROR = (r"(?m)^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: proxy error: "
               r"dial tcp 127\.0\.0\.1:\d+: connect: connection refused$")


@pytest.fixture
def core():
    c = Core()
    yield c
    c.stop()


def start(service, database, core_address, **overrides):
    return launch(service(), base_config(database, CoreAddress=core_address, **overrides))


def get_node(svc, raw_query=None, headers=None):
    """GET /core/node with a raw (already encoded) query string."""
    url = svc.url + "/core/node" + ("" if raw_query is None else "?" + raw_query)
    return requests.get(url, headers=headers or {}, timeout=10)


def q(text):
    return "query=" + urllib.parse.quote(text, safe="")


# ---- the query text ------------------------------------------------------------------------------

@pytest.mark.parametrize("raw_query", [None, "", "query=", "x=1&other=2", "query=%zz", "query=a;b"])
def test_no_usable_query_forwards_an_empty_one(service, database, core, raw_query):
    svc = start(service, database, core.address)
    # http.client sends the target as written (requests would repair the broken escape).
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
    conn.request("GET", "/core/node" + ("" if raw_query is None else "?" + raw_query))
    response = conn.getresponse()
    assert response.status == 200, response.read()
    conn.close()
    assert [target for target, _, _ in core.requests] == ["/core/node?query="]


def test_a_sort_on_name_reaches_the_core_as_a_sort_on_underscore_name(service, database, core):
    svc = start(service, database, core.address)
    text = ('{"filter": {"_id": {"$oid": "%s"}, "name": {"$regex": "^pump", "$options": "i"}},'
            ' "sort": {"name": -1, "age": 1}, "limit": 10}' % OID)
    r = get_node(svc, q(text))
    assert r.status_code == 200, r.text
    # Compact, wrappers dropped, members in the caller's order at every depth.
    expected = ('{"filter":{"_id":"%s","name":{"$regex":"^pump","$options":"i"}},'
                '"sort":{"_name":-1,"age":1},"limit":10}' % OID)
    assert core.query_texts() == [expected]
    # The form encoding: every byte but letters, digits and -_.~ escaped, upper-case hex.
    target = core.requests[0][0]
    assert target == "/core/node?query=" + urllib.parse.quote(expected, safe="-_.~")


@pytest.mark.parametrize("text", [
    '{ "sort": {"age": 1},  "filter": {"_id": {"$oid": "%s"}} }' % OID,
    '{"sort": [["name", 1]]}',
    '{"limit": 5, "name": "a b+c"}',
    "null",
])
def test_other_queries_are_forwarded_byte_for_byte(service, database, core, text):
    svc = start(service, database, core.address)
    r = get_node(svc, q(text))
    assert r.status_code == 200
    assert core.query_texts() == [text]


@pytest.mark.parametrize("text", ['{"sort": ', '[{"sort": {"name": 1}}]', '"x"', "12", "true",
                                  '{"a": {"$oid": "nothex"}}', "{} {}"])
def test_an_undecodable_query_is_a_bad_request(service, database, core, text):
    svc = start(service, database, core.address)
    r = get_node(svc, q(text))
    assert r.status_code == 400
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    body = r.json()
    assert list(body) == ["code", "message"]
    assert body["code"] == 400 and body["message"]
    assert core.requests == []


def test_a_core_address_that_does_not_parse_is_a_bad_request(service, database):
    svc = start(service, database, "http://core:port")
    r = get_node(svc, q("{}"))
    assert r.status_code == 400
    assert r.json() == {"code": 400,
                        "message": 'parse "http://core:port": invalid port ":port" after host'}


# ---- the forwarded request -----------------------------------------------------------------------

def test_forwarded_headers(service, database, core):
    svc = start(service, database, core.address)
    r = get_node(svc, "query=", headers={
        "Authorization": "Bearer t1",
        "x-request-project": "p1",
        "X-Forwarded-For": "10.1.2.3",
        "Connection": "keep-alive, X-Hop",
        "X-Hop": "1",
        "Te": "trailers",
    })
    assert r.status_code == 200
    _, headers, _ = core.requests[0]
    assert headers["Host"] == f"127.0.0.1:{svc.port}"  # the caller's Host
    assert headers.get_all("X-Forwarded-For") == ["10.1.2.3, 127.0.0.1"]
    assert headers["Authorization"] == "Bearer t1"
    assert headers["x-request-project"] == "p1"
    for hop in ("X-Hop", "Te", "Keep-Alive", "Upgrade"):
        assert hop not in headers
    # requests sends its own User-Agent; a caller without one is checked below.
    assert headers["User-Agent"].startswith("python-requests")


def test_no_user_agent_is_added(service, database, core):
    svc = start(service, database, core.address)
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
    conn.putrequest("GET", "/core/node?query=", skip_accept_encoding=True)
    conn.endheaders()
    assert conn.getresponse().status == 200
    conn.close()
    _, headers, _ = core.requests[0]
    assert "User-Agent" not in headers
    assert headers.get_all("X-Forwarded-For") == ["127.0.0.1"]


# ---- the relayed answer --------------------------------------------------------------------------

def test_status_headers_and_body_are_relayed_unchanged(service, database, core):
    core.answer = lambda h: send(h, 503, [("Content-Type", "application/json"),
                                          ("X-Core", "yes"), ("Set-Cookie", "a=1"),
                                          ("Set-Cookie", "b=2"), ("Keep-Alive", "timeout=5")],
                                 b'{"error":"core is busy"}')
    svc = start(service, database, core.address)
    r = get_node(svc, "query=")
    assert r.status_code == 503
    assert r.content == b'{"error":"core is busy"}'
    assert r.headers["Content-Type"] == "application/json"
    assert r.headers["X-Core"] == "yes"
    assert r.raw.headers.getlist("Set-Cookie") == ["a=1", "b=2"]
    assert "Keep-Alive" not in r.headers
    assert r.headers["X-Trace-Id"]  # set by the middleware, kept beside the core's headers


def read_until(response, marker, timeout=10):
    """Reads a streamed (chunked) answer until marker has arrived; returns what was read."""
    seen = b""
    deadline = time.time() + timeout
    while marker not in seen:
        assert time.time() < deadline, f"no {marker!r} in {seen!r}"
        piece = response.read1(65536)
        assert piece, f"the answer ended before {marker!r}: {seen!r}"
        seen += piece
    return seen


@pytest.mark.parametrize("kind", ["chunked", "event-stream-with-length"])
def test_a_streamed_answer_reaches_the_caller_piece_by_piece(service, database, core, kind):
    first_seen = threading.Event()
    first, second = b"data: first\n\n", b"data: second\n\n"

    def answer(h):
        h.send_response_only(200)
        if kind == "chunked":
            h.send_header("Content-Type", "text/plain")
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            h.wfile.write(b"%x\r\n%s\r\n" % (len(first), first))
            h.wfile.flush()
            first_seen.wait(10)
            h.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(second), second))
        else:
            h.send_header("Content-Type", "text/event-stream")
            h.send_header("Content-Length", str(len(first) + len(second)))
            h.end_headers()
            h.wfile.write(first)
            h.wfile.flush()
            first_seen.wait(10)
            h.wfile.write(second)

    core.answer = answer
    svc = start(service, database, core.address)
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
    conn.request("GET", "/core/node?query=")
    response = conn.getresponse()
    assert response.status == 200
    # The second piece is sent only after the first has reached the caller.
    body = read_until(response, first)
    first_seen.set()
    body += response.read()
    assert body == first + second
    conn.close()


def test_gzip_applies_to_the_relayed_body(service, database, core):
    payload = json.dumps({"list": [{"name": "pump-%d" % i} for i in range(50)]}).encode()
    core.answer = lambda h: send(h, 200, [("Content-Type", "application/json")], payload)
    svc = start(service, database, core.address, GZIP={"Enable": True})
    r = requests.get(svc.url + "/core/node?query=", headers={"Accept-Encoding": "gzip"},
                     stream=True, timeout=10)
    raw = r.raw.read(decode_content=False)
    assert r.status_code == 200
    assert r.headers["Content-Encoding"] == "gzip"
    assert gzip.decompress(raw) == payload
    # The core saw the caller's Accept-Encoding and answered plainly: only the engine compressed.
    assert core.requests[0][1]["Accept-Encoding"] == "gzip"


# ---- failures ------------------------------------------------------------------------------------

def test_an_unreachable_core_gives_bad_gateway_and_one_stderr_line(service, database):
    svc = start(service, database, f"http://127.0.0.1:{free_port()}")
    r = get_node(svc, "query=")
    assert r.status_code == 502
    assert r.content == b""
    deadline = time.time() + 5
    while not re.search(PROXY_ERROR, svc.stderr):
        assert time.time() < deadline, svc.stderr
        time.sleep(0.05)
    assert len(re.findall(PROXY_ERROR, svc.stderr)) == 1
