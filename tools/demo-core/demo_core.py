#!/usr/bin/env python3
"""A demo core service for the local run (scripts/run); a development tool, not shipped.

Answers GET /core/node from the `node` collection of a MongoDB database, so that nimbrel's node
query route has something to forward to:

    demo_core.py --mongo mongodb://127.0.0.1:27018/ --db nimbrel --listen 127.0.0.1:8081

The `query` parameter is one Extended JSON object, as nimbrel's API document describes it:

    filter     a MongoDB filter
    sort       field -> 1 or -1, applied in the order given
    limit      at most this many nodes (0: no limit)
    skip       leave out this many first
    project    the fields to return ({"name": 1})
    withCount  true: the header `count` carries the number of matching nodes (skip and limit
               not applied)

No `query` (or an empty one) asks for every node. Any other key, a query that is not a JSON
object, a value of the wrong type or an error of the database answers 400 with
{"code":400,"message":...}; other paths answer 404. The answer is a JSON array of nodes in
relaxed Extended JSON, one a line, `_id` written as `id` (text), every other field as stored.

Every database call is bounded (server selection, socket, maxTimeMS), and so is every wait on a
client. One line per request goes to standard error. SIGINT or SIGTERM stops it (status 0).
"""
import argparse
import http.server
import json
import signal
import sys
import threading
import time
import traceback
import urllib.parse

import bson
import pymongo
from bson import json_util

KEYS = ("filter", "sort", "limit", "skip", "project", "withCount")
MAX_TIME_MS = 5000          # server-side bound of one find or count
CLIENT_TIMEOUT_S = 30       # longest wait on a client (request head, keep-alive idle, writes)
OUTPUT = json_util.RELAXED_JSON_OPTIONS


class BadQuery(Exception):
    """The query text cannot be run as given; the message tells the caller why."""


def log(message):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S%z")
    sys.stderr.write(f"demo-core {stamp} {message}\n")
    sys.stderr.flush()


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def parse_query(text):
    """The query text as a dict with every key of KEYS (absent ones at their neutral value)."""
    query = {"filter": {}, "sort": {}, "limit": 0, "skip": 0, "project": {}, "withCount": False}
    if text == "":
        return query
    try:
        given = json_util.loads(text)
    except Exception as error:  # the decoder raises several types for bad text or bad $-forms
        raise BadQuery(f"query is not valid Extended JSON: {error}") from None
    if not isinstance(given, dict):
        raise BadQuery("query must be a JSON object")
    unknown = [key for key in given if key not in KEYS]
    if unknown:
        raise BadQuery("unknown query key: " + ", ".join(unknown) +
                       " (allowed: " + ", ".join(KEYS) + ")")
    for key in ("filter", "sort", "project"):
        if key in given and not isinstance(given[key], dict):
            raise BadQuery(f"{key} must be an object")
    for field, direction in given.get("sort", {}).items():
        if not is_int(direction) or direction not in (1, -1):
            raise BadQuery(f"sort direction of {field} must be 1 or -1")
    for key in ("limit", "skip"):
        if key in given and (not is_int(given[key]) or not 0 <= given[key] < 2**31):
            raise BadQuery(f"{key} must be an integer from 0 to 2147483647")
    if "withCount" in given and not isinstance(given["withCount"], bool):
        raise BadQuery("withCount must be true or false")
    query.update(given)
    return query


def find_nodes(collection, query):
    """The matching nodes as the answer writes them, and the count when asked for."""
    cursor = collection.find(
        query["filter"],
        # pymongo turns an empty projection into {_id: 1}; empty means "all fields" here.
        projection=query["project"] or None,
        sort=list(query["sort"].items()) or None,
        skip=query["skip"],
        limit=query["limit"],
        max_time_ms=MAX_TIME_MS,
    )
    nodes = []
    for doc in cursor:
        node = {}
        if "_id" in doc:
            ident = doc.pop("_id")
            node["id"] = ident if isinstance(ident, str) else str(ident)
        node.update(doc)
        nodes.append(node)
    count = None
    if query["withCount"]:
        count = collection.count_documents(query["filter"], maxTimeMS=MAX_TIME_MS)
    return nodes, count


def error_body(status, message):
    return json.dumps({"code": status, "message": message}, ensure_ascii=False).encode()


def make_handler(collection):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "nimbrel-demo-core"
        sys_version = ""
        timeout = CLIENT_TIMEOUT_S

        def do_GET(self):
            started = time.monotonic()
            target = urllib.parse.urlsplit(self.path)
            note = ""
            has_body = self.headers.get("Content-Length", "0") != "0"
            if has_body or "Transfer-Encoding" in self.headers:
                self.close_connection = True  # a GET body is never read: no request may follow
            if target.path != "/core/node":
                status, headers, body = 404, [], error_body(404, "not found")
            else:
                params = urllib.parse.parse_qs(target.query, keep_blank_values=True)
                text = params.get("query", [""])[0]
                shown = text.replace("\r", "\\r").replace("\n", "\\n")  # one line per request
                note = " query=" + (shown if len(shown) <= 500 else shown[:500] + "...")
                status, headers, body, result = self.run_query(text)
                note += " -> " + result
            self.answer(status, headers, body)
            elapsed = (time.monotonic() - started) * 1000
            log(f"{self.client_address[0]} GET {target.path} {status}{note} ({elapsed:.0f}ms)")

        def run_query(self, text):
            try:
                query = parse_query(text)
                nodes, count = find_nodes(collection, query)
                # One node a line, so that an answer read in a terminal stays readable.
                lines = [json_util.dumps(node, json_options=OUTPUT, ensure_ascii=False)
                         for node in nodes]
            except BadQuery as error:
                return 400, [], error_body(400, str(error)), str(error)
            except (pymongo.errors.PyMongoError, bson.errors.BSONError) as error:
                details = getattr(error, "details", None) or {}
                message = f"database error: {details.get('errmsg') or error}"
                return 400, [], error_body(400, message), message
            except Exception:  # a fault of this tool: tell the caller, keep serving
                log("unexpected error:\n" + traceback.format_exc().rstrip())
                return 500, [], error_body(500, "internal error of the demo core"), "internal error"
            headers = []
            result = f"{len(nodes)} node" + ("" if len(nodes) == 1 else "s")
            if count is not None:
                headers.append(("count", str(count)))
                result += f", count {count}"
            body = ("[" + ",\n ".join(lines) + "]\n").encode()
            return 200, headers, body, result

        def not_allowed(self):
            self.close_connection = True  # its body, if any, is not read
            self.answer(405, [("Allow", "GET")], error_body(405, "method not allowed"))
            log(f"{self.client_address[0]} {self.command} {self.path} 405")

        do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = not_allowed

        def answer(self, status, headers, body):
            try:
                self.send_response_only(status)
                self.send_header("Content-Type", "application/json")
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                if self.close_connection:
                    self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
            except OSError as error:  # the caller went away (or stalled past the timeout)
                self.close_connection = True
                log(f"{self.client_address[0]} answer not delivered: {error}")

        def log_request(self, code="-", size="-"):
            pass  # do_GET writes its own line

        def log_message(self, format, *args):  # malformed requests
            if format.startswith("Request timed out"):
                return  # an idle keep-alive connection closed: routine
            log(f"{self.client_address[0]} " + (format % args))

    return Handler


def parse_listen(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"expected HOST:PORT, got {text!r}")
    return host.strip("[]"), int(port)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Demo core service: GET /core/node from MongoDB.")
    parser.add_argument("--mongo", required=True, help="MongoDB connection string")
    parser.add_argument("--db", required=True, help="database holding the node collection")
    parser.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 8081),
                        help="HOST:PORT to listen on (default 127.0.0.1:8081)")
    args = parser.parse_args(argv)

    try:
        client = pymongo.MongoClient(args.mongo, serverSelectionTimeoutMS=5000,
                                     connectTimeoutMS=5000, socketTimeoutMS=MAX_TIME_MS + 10000,
                                     appname="nimbrel-demo-core")
    except pymongo.errors.PyMongoError as error:  # a malformed connection string
        log(f"bad --mongo: {error}")
        return 2
    collection = client[args.db]["node"]
    try:
        server = http.server.ThreadingHTTPServer(args.listen, make_handler(collection))
    except OSError as error:
        log(f"cannot listen on {args.listen[0]}:{args.listen[1]}: {error}")
        client.close()
        return 1
    server.daemon_threads = True

    stop = threading.Event()
    received = []

    def on_signal(signum, _frame):
        received.append(signal.Signals(signum).name)
        stop.set()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                               name="serve")
    serving.start()
    host, port = server.server_address[:2]
    log(f"listening on {host}:{port}, nodes from {args.db}.node")
    while not stop.wait(1):
        pass
    server.shutdown()       # no new requests; requests in progress end within their bounds
    serving.join()
    server.server_close()
    client.close()
    log(f"stopped ({received[0]})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
