"""nimbrel against nginx, the reference proxy, on the edges of HTTP/1.1: the same raw bytes go
through both (each in front of its own recording core, see differential.py and nginx_front.py),
and what the core received and what the caller received must agree, but for the intended
differences listed below, each with its reason. A difference that is not listed fails the case
with a diff of both sides (nginx's, after the listed differences were applied, against nimbrel's).

The cases are in differential_cases.py; the fuzzer (differential_fuzz.py) adds mutations of valid
requests and answers: NIMBREL_DIFF_SEED and NIMBREL_DIFF_COUNT replay or widen it (the seed and
count are printed at the end of the run and are part of each fuzz case's name)."""
import copy
import dataclasses
import fnmatch
import os
import re
import sys

import pytest

import conftest
from conftest import binary
from differential import diff_text, fields_view, show
from differential_cases import CASES, head, whole
from differential_fronts import Lanes
from differential_fuzz import fuzz_cases
from http_grammar import answer_fault, first_faulty_request
from http_wire import split_messages

FUZZ_SEED = int(os.environ.get("NIMBREL_DIFF_SEED") or 1)
FUZZ_COUNT = int(os.environ.get("NIMBREL_DIFF_COUNT") or 150)


# ---- the intended differences --------------------------------------------------------------------

class Intended:
    """A difference nimbrel means to have: the cases it applies to (name patterns), what differs
    and why, and what nimbrel must show instead of nginx's view: `expect(view)` changes a copy
    of nginx's view (it may look at the case, and at nimbrel's view to tell which of the
    outcomes the entry allows nimbrel chose), or `like(case)` names an equivalent input whose
    view through nginx is what nimbrel must show (nimbrel reads the case's bytes as nginx
    reads those; None: the entry does not apply)."""

    def __init__(self, cases, what, why, expect=None, like=None):
        self.cases, self.what, self.why = cases, what, why
        self.expect, self.like = expect, like

    def applies_to(self, name):
        return any(fnmatch.fnmatchcase(name, pattern) for pattern in self.cases)


def refused(status, end="closed"):
    """nimbrel answers the first request itself and forwards nothing."""
    return lambda view, *_: {"caller": {"answers": [{"status": status, "from": "proxy"}],
                                    "end": end}, "core": []}


def forwarded(view):
    """The first request the core received (through nginx, on its first connection)."""
    return view["core"][0]["requests"][0]


def served(answers, connections, end="open"):
    """A view: the caller's answers, and per upstream connection (request count, its end)."""
    def make(view, *_):
        request = forwarded(view)
        return {"caller": {"answers": answers, "end": end},
                "core": [{"requests": [request] * n, "end": e} for n, e in connections]}
    return make


HELLO_BYTES = whole()
FOLDED_BYTES = head(b"200 OK", b"X-A: 1 2", length=5) + b"hello"
BAD_GATEWAY = {"status": 502, "from": "proxy"}
HELLO = {"status": 200, "fields": ["content-length: 5", "x-core: 0"], "framing": "length",
         "body": "hello"}


def ok(index):
    """The view of the core's plain answer to request `index` (stand_in_core.ok_answer)."""
    body = '{"n":%d}' % index
    return {"status": 200, "fields": ["content-length: %d" % len(body),
                                      "content-type: application/json", "x-core: %d" % index],
            "framing": "length", "body": body}


def changed(view, edit):
    view = copy.deepcopy(view)
    edit(view)
    return view


def without_fields(where, names, status=None):
    """Drops fields of these names from the forwarded requests or the relayed answers (of
    this status only, when given)."""
    def edit(view):
        items = ([r for c in view["core"] for r in c["requests"]] if where == "core"
                 else [a for a in view["caller"]["answers"]
                       if "fields" in a and status in (None, a["status"])])
        for item in items:
            item["fields"] = [f for f in item["fields"] if f.split(":")[0] not in names]
    return lambda view, *_: changed(view, edit)


def with_request_field(field):
    def edit(view):
        for c in view["core"]:
            for r in c["requests"]:
                r["fields"] = sorted(r["fields"] + [field])
    return lambda view, *_: changed(view, edit)


def first_status(old, new, end=None):
    def edit(view):
        answer = view["caller"]["answers"][0]
        assert answer["status"] == old, answer
        answer["status"] = new
        if end:
            view["caller"]["end"] = end
    return lambda view, *_: changed(view, edit)


RECOVERY_BODY = '{"code":500,"message":"服务器发生错误"}'.encode()


def recovered(view, nimbrel):
    """A relayed answer that broke off after part of its body: nimbrel's first answer has
    nginx's status and fields, a body that is a start of nginx's followed by the fault
    recovery's error body, never complete, and no trailers; the caller's connection and the
    core's are closed (by the core when it closed first)."""
    answers, theirs = nimbrel["caller"]["answers"], view["caller"]["answers"]
    if not answers or not theirs:
        return None
    first, reference = answers[0], theirs[0]
    body, tail = first.get("body", ""), show(RECOVERY_BODY)
    if (first.get("status") != reference.get("status") or
            first.get("fields") != reference.get("fields") or not body.endswith(tail) or
            not reference.get("body", "").startswith(body[:-len(tail)])):
        return None
    broken = {k: v for k, v in reference.items() if k != "trailers"}  # none after a break
    core_closed = view["core"][0]["end"] == "closed by the core"
    return {"caller": {"answers": [dict(broken, body=body, complete=False)], "end": "closed"},
            "core": [{"requests": [forwarded(view)],
                      "end": "closed by the core" if core_closed else "closed by the proxy"}]}


def with_core_script(script):
    return lambda case: dataclasses.replace(case, core=script)


def with_request(edit):
    return lambda case: dataclasses.replace(
        case, caller=[edit(s) if isinstance(s, bytes) else s for s in case.caller])


def unfolded(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    return re.sub(rb"\r\n[ \t]+", b" ", head) + sep + body


INTENDED = [
    # Request framing.
    Intended(["te identity", "te gzip", "te xchunked", "te chunkedx", "te quoted",
              "te chunked, identity", "te with parameter", "te chunked, chunked"],
             "a Transfer-Encoding whose final coding is not chunked (once, without parameters): "
             "nginx answers 501, nimbrel 400 and closes",
             "RFC 9112 §6.3: the body length cannot be determined, the server MUST answer 400 and "
             "close; nginx checks for an unknown coding first", expect=refused(400)),
    Intended(["te x then chunked"],
             "two Transfer-Encoding fields: nginx refuses the duplicate (400), nimbrel reads the "
             "list they make and refuses its unknown coding (501)",
             "RFC 9110 §5.3: field lines of one name are one comma-separated list; "
             "RFC 9112 §6.1: an unknown transfer coding gets 501", expect=refused(501)),
    Intended(["te with vertical tab"], "nginx answers 501, nimbrel 400",
             "a control character is not allowed in a field value (RFC 9110 §5.5): a malformed "
             "request, not an unknown coding", expect=first_status(501, 400)),
    Intended(["te with tab"], "nginx refuses `Transfer-Encoding:<HTAB>chunked` (501)",
             "HTAB is optional whitespace around a field value (RFC 9110 §5.6.3); nginx 1.22 "
             "strips only spaces",
             like=with_request(lambda d: d.replace(b":\tchunked", b": chunked"))),
    Intended(["te first line folded", "te obs-fold value", "te after obs-fold", "cl obs-fold",
              "obs-fold"],
             "obs-fold in a request head: nginx answers 400, nimbrel replaces it with a space",
             "RFC 9112 §5.2 allows either", like=with_request(unfolded)),
    Intended(["bare LF before te", "bare LF line ends", "chunk lines with bare LF"],
             "a line ended by a bare LF: nginx accepts it, nimbrel answers 400",
             "RFC 9112 §2.2 lets a recipient accept a bare LF, not obliges it",
             expect=refused(400)),
    Intended(["cl list same", "cl twice same"],
             "a Content-Length of identical values repeated: nginx answers 400, nimbrel takes "
             "the one value", "RFC 9110 §8.6 allows either",
             like=with_request(lambda d: re.sub(rb"Content-Length: 3(, 3|\r\nContent-Length: 3)",
                                                b"Content-Length: 3", d))),
    Intended(["cl over the body limit"], "after a 413 nginx keeps the connection, nimbrel closes",
             "nginx reads and drops the announced body; nimbrel does not read 2 MiB it refused",
             expect=lambda v, *_: changed(v, lambda w: w["caller"].update(end="closed"))),
    Intended(["chunk size trailing space"],
             "`3 <CRLF>` as a chunk line: nginx accepts it, nimbrel answers 400",
             "RFC 9112 §7.1: whitespace after a chunk size only before a `;`",
             expect=refused(400)),
    Intended(["chunk extension of 1 MiB"],
             "nginx skips a chunk extension of any length, nimbrel refuses the chunk line (400)",
             "a chunk line is bounded like a field line: bytes nimbrel would hold otherwise "
             "(RFC 9112 §7.1.1: a server ought to limit the extensions' length)",
             expect=refused(400)),
    Intended(["trailer with framing fields"],
             "a trailer section that names Transfer-Encoding or Content-Length: nginx drops it, "
             "nimbrel answers 400", "a framing field after the body can only mislead "
             "(RFC 9110 §6.5.1: fields that frame the message are not allowed in a trailer)",
             expect=refused(400)),
    Intended(["trailer section of 2 MiB"],
             "nginx drops a trailer section of any size, nimbrel refuses one larger than a head "
             "may be (431)", "a trailer section is bounded as a header section is (1 MiB)",
             expect=refused(431)),
    # Request heads.
    Intended(["HTTP/1.0 without Host"],
             "a caller without Host: nginx forwards no Host, nimbrel the core's authority",
             "an HTTP/1.1 request carries a Host (RFC 9112 §3.2); nginx's $http_host is empty",
             expect=with_request_field("host: <the core>")),
    Intended(["HTTP/0.9"], "nginx answers an HTTP/0.9 request, nimbrel 400",
             "nimbrel speaks HTTP/1.x only", expect=refused(400)),
    Intended(["HTTP/1.2"], "nginx serves HTTP/1.2 as 1.1, nimbrel answers 505",
             "nimbrel's parser knows 1.0 and 1.1; RFC 9110 §2.5 asks a recipient to serve a "
             "higher minor version as its highest (a SHOULD), but no HTTP/1.2 exists and no "
             "client sends it", expect=refused(505)),
    Intended(["lower-case method"], "`get`: nginx answers 400, nimbrel 404",
             "methods are case-sensitive (RFC 9110 §9.1): `get` is a valid unknown method, "
             "which has no route", expect=refused(404, end="open")),
    Intended(["two spaces in the line"], "nginx accepts two spaces in the request line, "
             "nimbrel answers 400", "RFC 9112 §3: single spaces; a recipient SHOULD answer an "
             "invalid request line with 400", expect=refused(400)),
    Intended(["DEL in a value"], "nginx forwards a DEL in a field value, nimbrel answers 400",
             "DEL is not a field-vchar (RFC 9110 §5.5)", expect=refused(400)),
    Intended(["field of 70000 bytes"], "a field line too long: nginx 400, nimbrel 431",
             "431 is the status for it (RFC 6585 §5)", expect=first_status(400, 431)),
    Intended(["Connection names a field", "hop-by-hop fields"],
             "nginx forwards the fields that Connection names, Proxy-Connection and Trailer; "
             "nimbrel removes them", "RFC 9110 §7.6.1: the fields Connection names are "
             "hop-by-hop; nimbrel's one hop-by-hop list also has Proxy-Connection and Trailer",
             expect=without_fields("core", {"x-hop", "proxy-connection", "trailer"})),
    Intended(["Expect 100-continue"], "nginx drops Expect, nimbrel forwards it",
             "RFC 9110 §10.1.1: a proxy forwards the expectation with the request; both "
             "answer 100 to the caller themselves",
             expect=with_request_field("expect: 100-continue")),
    Intended(["Expect something else"], "nginx drops Expect, nimbrel forwards it",
             "an expectation is end to end (RFC 9110 §10.1.1)",
             expect=with_request_field("expect: x-y")),
    # Answers of the core.
    Intended(["answer 10[0-3] then 200", "answer fifty 100 then 200"],
             "interim answers: nginx 1.22 relays the first 1xx as the final answer (the real "
             "one becomes its body), nimbrel skips every 1xx",
             "nimbrel answers once per request; nginx's relay breaks the framing",
             like=with_core_script(lambda index, head: [HELLO_BYTES])),
    Intended(["fin during 1xx"], "a caller that leaves while the core sends 1xx: nginx relayed "
             "the first one", "nimbrel skips every 1xx",
             expect=lambda v, *_: changed(v, lambda w: w["caller"].update(answers=[
                 a for a in w["caller"]["answers"] if a["status"] >= 200]))),
    Intended(["answer six 103 then 200"], "as above, and nginx serves the next request late",
             "nimbrel skips every 1xx", expect=served([HELLO, ok(1)], [(2, "open")])),
    Intended(["answer 101 *"], "101 to a request without Upgrade: nginx relays it as the final "
             "answer and then tunnels, nimbrel answers 502",
             "RFC 9110 §15.2.2: a server may switch only to a protocol the request asked for",
             expect=served([BAD_GATEWAY, ok(1)], [(1, "closed by the proxy"), (1, "open")])),
    Intended(["answer 204 with Content-Length"], "nginx relays a 204's Content-Length, nimbrel "
             "drops it", "RFC 9110 §8.6: a server MUST NOT send Content-Length in a 204",
             expect=without_fields("caller", {"content-length"}, status=204)),
    Intended(["answer length and chunked"],
             "an answer with Transfer-Encoding and Content-Length: nginx relays it as chunked, "
             "nimbrel answers 502", "RFC 9112 §6.3: such a message ought to be handled as an "
             "error (request smuggling, answer splitting)",
             expect=served([BAD_GATEWAY, ok(1)], [(1, "closed by the proxy"), (1, "open")])),
    Intended(["answer length twice different", "answer length with plus", "answer bare LF",
              "answer status of four digits", "answer no reason phrase"],
             "an answer head nimbrel cannot frame: nginx guesses (last length, read to the "
             "close, bare LF, any status line), nimbrel answers 502",
             "RFC 9112 §6.3: a proxy MUST discard an answer with an invalid length and answer "
             "502; §4: the status line is `version SP 3DIGIT SP [reason]`",
             expect=served([BAD_GATEWAY], [(1, "closed by the proxy")])),
    Intended(["answer length list same"], "`Content-Length: 5, 5`: nginx reads to the close, "
             "nimbrel takes 5", "RFC 9110 §8.6 allows a list of identical values to be one",
             like=with_core_script(lambda index, head: [HELLO_BYTES])),
    Intended(["answer chunk size not hex", "answer chunk size overflow"],
             "an answer whose body breaks before any of it was relayed: nginx closes without an "
             "answer or sends a broken one, nimbrel answers 502",
             "nothing of the answer went to the caller yet, so a status can still tell it",
             expect=lambda v, *_: changed(v, lambda w: w["caller"].update(
                 answers=[BAD_GATEWAY], end="open"))),
    Intended(["answer reset inside the body"],
             "a length answer whose core resets after part of the body: nginx (which buffered "
             "it) answers 502, nimbrel relays the part it had, short of the length, and closes",
             "nimbrel streams the body as it comes; an answer short of its length, then closed, "
             "tells the caller that data was lost",
             expect=lambda v, *_: changed(v, lambda w: w["caller"].update(answers=[{
                 "status": 200, "fields": ["content-length: 10", "x-core: 0"],
                 "framing": "length", "body": "hello", "complete": False}], end="closed"))),
    Intended(["answer close inside a chunk", "answer close before the last chunk"],
             "a relayed answer that breaks off: nginx closes, nimbrel's fault recovery writes "
             "its error body after the bytes relayed, then closes without completing the message",
             "the fault recovery answers every failing handler so, and the missing last chunk "
             "tells the caller that the answer is broken", expect=lambda v, c, n: recovered(v, n)),
    Intended(["answer obs-fold"], "obs-fold in an answer: nginx answers 502, nimbrel "
             "replaces it with a space", "RFC 9112 §5.2 allows either",
             like=with_core_script(lambda index, head: [FOLDED_BYTES])),
    Intended(["answer chunked with trailer"], "nginx drops the answer's trailer fields, "
             "nimbrel relays them", "trailer fields are end to end (RFC 9110 §6.5)",
             expect=lambda v, *_: changed(v, lambda w: w["caller"]["answers"][0].update(
                 trailers=["x-sum: 1"]))),
    Intended(["answer hop-by-hop fields"], "nginx relays the fields Connection names, "
             "Proxy-Connection and Upgrade, nimbrel removes them",
             "RFC 9110 §7.6.1, and nimbrel's one hop-by-hop list",
             expect=without_fields("caller", {"x-hop", "proxy-connection", "upgrade"})),
    Intended(["answer length body stalls", "* length answer"], "a length answer whose body "
             "stalls: nginx relays what came, nimbrel waits for 4 KiB or its end",
             "nimbrel writes an answer with a length in one write when it can",
             expect=lambda v, *_: changed(v, lambda w: w["caller"].update(answers=[]))),
]

# ---- the fuzzer's rules --------------------------------------------------------------------------
# A fuzzed message is judged by a strict reading of it (http_grammar): nimbrel may refuse what
# is not well-formed (and nginx often guesses); what is well-formed must go through as through
# nginx, read the way nimbrel reads it.

REFUSALS = {400, 431, 501, 505}


def sent(case):
    return b"".join(step for step in case.caller if isinstance(step, bytes))


def refuses_faulty_request(view, case, nimbrel):
    """nimbrel answers the first request that is not well-formed itself (4xx/5xx) and closes,
    or waits for the rest of one that is incomplete; the requests before it go through as
    through nginx."""
    faulty = first_faulty_request(sent(case)) if case.answer is None else None
    if faulty is None:
        return None
    k, how = faulty
    answers, end = nimbrel["caller"]["answers"], nimbrel["caller"]["end"]
    refused = (len(answers) == k + 1 and answers[k].get("from") == "proxy"
               and answers[k]["status"] in REFUSALS and end != "open")
    waits = how == "incomplete" and len(answers) == k and end == "open"
    if not (refused or waits):
        return None
    before = [r for c in view["core"] for r in c["requests"]][:k]
    return {"caller": {"answers": view["caller"]["answers"][:k] + answers[k:], "end": end},
            "core": [{"requests": before, "end": "open"}] if before else []}


def refuses_faulty_answer_head(view, case, nimbrel):
    """nimbrel answers 502 to an answer whose head is not well-formed, drops that connection,
    and serves the next request on a new one."""
    if case.answer is None or answer_fault(case.answer) != "head":
        return None
    return served([BAD_GATEWAY, HELLO], [(1, "closed by the proxy"), (1, "open")])(view)


def dedupe_lengths(data):
    """Drops a Content-Length line that repeats an earlier one of the same head."""
    out, seen = [], set()
    for line in data.split(b"\r\n"):
        if not line:
            seen = set()
        m = re.fullmatch(rb"content-length:[ \t]*([0-9]+)[ \t]*", line, re.IGNORECASE)
        if m and m.group(1) in seen:
            continue
        if m:
            seen.add(m.group(1))
        out.append(line)
    return b"\r\n".join(out)


def spaces_for_tabs(data):
    """The optional whitespace around field values of the first head as single spaces."""
    head, sep, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    lines[1:] = [re.sub(rb"^([^:\s]+):[ \t]*(.*?)[ \t]*$", rb"\1: \2", line, flags=re.S)
                 for line in lines[1:]]
    return b"\r\n".join(lines) + sep + body


def as_nimbrel_reads_it(case):
    """The request with obs-fold unfolded, optional whitespace as spaces and repeated identical
    lengths dropped (None when that changes nothing, or for an answer's case)."""
    if case.answer is not None:
        return None
    data = sent(case)
    read = spaces_for_tabs(dedupe_lengths(unfolded(data)))
    return dataclasses.replace(case, caller=[read]) if read != data else None


def names_x_hop(case):
    return any(b"x-hop" in [t.strip().lower() for t in line.split(b":", 1)[1].split(b",")]
               for line in sent(case).split(b"\r\n") if line.lower().startswith(b"connection:"))


def hop_by_hop_removed(view, case, nimbrel):
    return without_fields("core", {"x-hop"})(view) if names_x_hop(case) else None


def interim_skipped(case):
    if case.answer is None or answer_fault(case.answer) or not re.match(rb"HTTP/1\.1 1",
                                                                          case.answer):
        return None
    final = re.sub(rb"^(HTTP/1\.1 1[0-9][0-9] .*?\r\n\r\n)+", b"", case.answer, flags=re.S)
    return dataclasses.replace(case, core=first_then_hello(final))


def first_then_hello(answer):
    return lambda index, head: [answer] if index == 0 else [HELLO_BYTES]


def broken_answer_body(view, case, nimbrel):
    """An answer whose body is not well-formed (a chunk line, an extension, a trailer line):
    nimbrel answers 502 when none of it was relayed yet (then serves the next request on a new
    connection), or breaks the relayed answer off as `recovered` says."""
    if case.answer is None or answer_fault(case.answer) != "body":
        return None
    answers = nimbrel["caller"]["answers"]
    if answers and answers[0] == BAD_GATEWAY:
        return served([BAD_GATEWAY, HELLO], [(1, "closed by the proxy"), (1, "open")])(view)
    return recovered(view, nimbrel)


NGINX_NAME = re.compile(rb"[A-Za-z0-9_-]+")
TOKEN_NAME = re.compile(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
BLANKS = b" \t"


def token_names_nginx_drops(view, case, nimbrel):
    """Fields whose names are tokens (RFC 9110 §5.1) with characters nginx does not take."""
    if case.answer is not None or not view["core"]:
        return None
    head = sent(case).partition(b"\r\n\r\n")[0]
    extra = []
    for line in head.split(b"\r\n")[1:]:
        name, colon, value = line.partition(b":")
        if colon and TOKEN_NAME.fullmatch(name) and not NGINX_NAME.fullmatch(name):
            extra.append(f"{show(name.lower())}: {show(value.strip(BLANKS))}")
    if not extra:
        return None
    def edit(w):
        request = w["core"][0]["requests"][0]
        request["fields"] = sorted(request["fields"] + extra)
    return changed(view, edit)


def trailers_relayed(view, case, nimbrel):
    if case.answer is None or answer_fault(case.answer) not in (None, "body"):
        return None
    answers = split_messages(case.answer, is_request=False)[0]
    if not answers or not answers[-1].complete or not answers[-1].trailers:
        return None
    trailers = answers[-1].trailers
    return changed(view, lambda w: w["caller"]["answers"][0].update(
        trailers=fields_view(trailers, set())))


FUZZ_RULES = [
    Intended(["fuzz-*"], "see the named cases: obs-fold, tabs as whitespace, a repeated "
             "identical length", "as there", like=as_nimbrel_reads_it),
    Intended(["fuzz-*"], "see `Connection names a field`", "as there",
             expect=hop_by_hop_removed),
    Intended(["fuzz-*"], "see the interim answers", "as there", like=interim_skipped),
    Intended(["fuzz-*"], "see `answer chunked with trailer`", "as there",
             expect=trailers_relayed),
    Intended(["fuzz-*"], "a request that is not well-formed: nimbrel refuses it (400, 431, "
             "501 or 505) where nginx may guess, or waits for the rest of an incomplete one "
             "that nginx refuses early", "RFC 9112 §2.2, §5, §6.3, §7.1: a server answers 400 "
             "to a malformed request", expect=refuses_faulty_request),
    Intended(["fuzz-*"], "an answer head that is not well-formed: nimbrel answers 502 where "
             "nginx may guess", "RFC 9112 §6.3 and the named answer cases",
             expect=refuses_faulty_answer_head),
    Intended(["fuzz-*"], "an answer body that is not well-formed (a chunk line, an extension, "
             "a trailer line): nimbrel answers 502 when none of it was relayed, else breaks the "
             "answer off, where nginx skips or guesses",
             "RFC 9112 §7.1: the chunked grammar; see the named answer cases",
             expect=broken_answer_body),
    Intended(["fuzz-*"], "a field name with a token character nginx does not take (`~`, `!`, "
             "`'` ...): nginx drops the field, nimbrel forwards it",
             "RFC 9110 §5.1: a field name is any token; nginx's ignore_invalid_headers takes "
             "letters, digits, `-` and `_` only", expect=token_names_nginx_drops),
]
INTENDED += FUZZ_RULES


def expected_of(case, nginx_view, nimbrel_view, nginx_run):
    """nginx's view with the intended differences that apply to this case; their list.
    nginx_run(case) gives nginx's view of an equivalent case."""
    applied = []
    view = nginx_view
    for entry in INTENDED:
        if entry.applies_to(case.name):
            if entry.like:
                like = entry.like(case)
                changed_view = nginx_run(like) if like is not None else view
            else:
                changed_view = entry.expect(view, case, nimbrel_view)
            if changed_view is not None and changed_view != view:
                view = changed_view
                applied.append(entry)
    return view, applied


# ---- the runs ------------------------------------------------------------------------------------

FUZZ = fuzz_cases(FUZZ_SEED, FUZZ_COUNT)
conftest.SUMMARY_LINES.append(
    f"differential fuzzer: seed {FUZZ_SEED}, {FUZZ_COUNT} cases "
    f"(NIMBREL_DIFF_SEED={FUZZ_SEED} NIMBREL_DIFF_COUNT={FUZZ_COUNT} to replay)")


@pytest.fixture(scope="module")
def outcomes(request, tmp_path_factory, database):
    """Every selected case run through both proxies, two lanes at once (set up once)."""
    selected = [item.callspec.params["case"] for item in request.session.items
                if item.module is sys.modules[__name__] and hasattr(item, "callspec")]
    lanes = Lanes(tmp_path_factory.mktemp("differential"), database,
                  binary("NIMBREL_BIN", "build/nimbrel"))
    try:
        yield lanes.run_all(selected, expected_of)
    finally:
        lanes.stop()


def check(outcomes, case):
    nginx_view, nimbrel_view, expected, applied = outcomes[case.name]
    if expected != nimbrel_view:
        listed = "".join(f"\n  - {e.what}" for e in applied) or " none"
        pytest.fail(f"{case.name}: nimbrel differs from nginx (intended differences applied:"
                    f"{listed})\n{diff_text(expected, nimbrel_view)}", pytrace=False)


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_case(outcomes, case):
    check(outcomes, case)


@pytest.mark.parametrize("case", FUZZ, ids=[c.name for c in FUZZ])
def test_fuzz(outcomes, case):
    check(outcomes, case)
