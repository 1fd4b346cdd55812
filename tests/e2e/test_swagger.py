"""The API document and its viewer below /core/swagger/ through the real binary:

- with `Swagger` on, every listed file name is served from memory with the type of its extension;
  the static files are the pinned swagger-ui-dist files (.tools/swagger-ui-dist, fetched by
  scripts/fetch-swagger-ui), oauth2-redirect.html with its script inlined;
- a target is matched by the listed name it contains (the query too): the one starting furthest
  right, the longest among those starting at the same place; no name: 404 "Not Found" as text;
- doc.json is the Swagger 2.0 document, member by member and in order, four blanks per level;
- index.html loads nothing but listed files and configures the viewer inline;
- odd and hostile targets, other methods, and `Swagger` off get the engine's answers."""
import gzip
import html.parser
import http.client
import json
import re
import socket
import urllib.parse

import pytest

from conftest import ROOT, Service, base_config, binary, launch

NOT_FOUND = '{"code":404,"message":"资源不存在"}'.encode()
JSON_TYPE = "application/json; charset=utf-8"
TEXT_TYPE = "text/plain; charset=utf-8"
PREFIX = "/core/swagger/"
VIEWER_FILES = ROOT / ".tools" / "swagger-ui-dist"

LISTED = [
    "index.html", "doc.json", "favicon-16x16.png", "favicon-32x32.png", "oauth2-redirect.html",
    "swagger-ui.css", "swagger-ui.css.map", "swagger-ui.js", "swagger-ui.js.map",
    "swagger-ui-bundle.js", "swagger-ui-bundle.js.map", "swagger-ui-standalone-preset.js",
    "swagger-ui-standalone-preset.js.map",
]
# Served as the package has them; the other three are made by the service.
STATIC = [name for name in LISTED if name not in ("index.html", "doc.json", "oauth2-redirect.html")]
TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "application/javascript",
    ".png": "image/png",
    ".json": JSON_TYPE,
    ".map": JSON_TYPE,
}


def fetch(port, target, method="GET", headers=None):
    """Sends the target exactly as written; returns (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        conn.request(method, target, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.headers, response.read()
    finally:
        conn.close()


def extension(name):
    return "." + name.rsplit(".", 1)[1]


def package_file(name):
    path = VIEWER_FILES / name
    if not path.is_file():
        pytest.skip(f"{path} missing: run scripts/fetch-swagger-ui")
    return path.read_bytes()


def start_service(tmp_path_factory, database, **overrides):
    svc = Service(tmp_path_factory.mktemp("svc"), binary("NIMBREL_BIN", "build/nimbrel"))
    try:
        launch(svc, base_config(database, **overrides))
    except BaseException:
        svc.stop()
        raise
    return svc


@pytest.fixture(scope="module")
def viewer(tmp_path_factory, database):
    """One service with the API document on, shared by the tests that only read from it."""
    svc = start_service(tmp_path_factory, database, Swagger=True)
    yield svc
    svc.stop()


@pytest.fixture(scope="module")
def canonical(viewer):
    """name -> (status, Content-Type, body) of GET /core/swagger/<name>, fetched once."""
    answers = {}

    def get(name):
        if name not in answers:
            status, headers, body = fetch(viewer.port, PREFIX + name)
            answers[name] = (status, headers["Content-Type"], body)
        return answers[name]

    return get


class Page(html.parser.HTMLParser):
    """What a page references and what it carries inline."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.references = []  # (tag, attribute, value) of every src and href
        self.scripts = []  # (src or None, text)
        self.title = None
        self._in = None
        self._text = []
        self._src = None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for attribute in ("src", "href"):
            if attribute in attrs:
                self.references.append((tag, attribute, attrs[attribute]))
        if tag in ("script", "title", "style"):
            self._in, self._text, self._src = tag, [], attrs.get("src")

    def handle_data(self, data):
        if self._in:
            self._text.append(data)

    def handle_endtag(self, tag):
        if tag == self._in:
            text = "".join(self._text)
            if tag == "script":
                self.scripts.append((self._src, text))
            elif tag == "title":
                self.title = text
            self._in = None


# ---- the listed files ----------------------------------------------------------------------------

@pytest.mark.parametrize("name", LISTED)
def test_every_listed_name_is_served_with_the_type_of_its_extension(viewer, name):
    status, headers, body = fetch(viewer.port, PREFIX + name)
    assert status == 200, body[:300]
    assert headers["Content-Type"] == TYPES[extension(name)]
    assert body
    assert headers["X-Trace-Id"]  # the engine-wide handlers ran
    if name in STATIC:
        expected = package_file(name)
        assert len(body) == len(expected)
        assert body == expected


def test_oauth2_redirect_is_the_package_page_with_its_script_inlined(canonical):
    status, _, body = canonical("oauth2-redirect.html")
    assert status == 200
    page = body.decode()
    script = package_file("oauth2-redirect.js").decode().strip()
    parsed = Page(page)
    assert parsed.references == []  # loads nothing: no src, no href
    assert [src for src, _ in parsed.scripts] == [None]
    assert parsed.scripts[0][1].strip() == script
    assert 'src="oauth2-redirect.js"' not in page
    # Apart from the inlined script, the package's page.
    original = package_file("oauth2-redirect.html").decode()
    assert squeeze(page.replace(parsed.scripts[0][1], "")) == squeeze(
        original.replace(' src="oauth2-redirect.js"', ""))


def squeeze(text):
    return re.sub(r"\s+", "", text)


# ---- which name a target gets ------------------------------------------------------------------

@pytest.mark.parametrize("target, served", [
    # The longest of the names that start at the same place.
    ("/core/swagger/swagger-ui.css.map", "swagger-ui.css.map"),
    ("/core/swagger/swagger-ui.js.map", "swagger-ui.js.map"),
    ("/core/swagger/swagger-ui-bundle.js.map", "swagger-ui-bundle.js.map"),
    ("/core/swagger/swagger-ui-standalone-preset.js.map", "swagger-ui-standalone-preset.js.map"),
    # The name starting furthest right, the query included.
    ("/core/swagger/x?f=doc.json", "doc.json"),
    ("/core/swagger/index.html?url=doc.json", "doc.json"),
    ("/core/swagger/doc.json?from=index.html", "index.html"),
    ("/core/swagger/swagger-ui.css?v=swagger-ui.js", "swagger-ui.js"),
    ("/core/swagger/?swagger-ui-bundle.js", "swagger-ui-bundle.js"),
    # Contained anywhere: deeper folders, text around the name.
    ("/core/swagger/a/b/c/favicon-32x32.png", "favicon-32x32.png"),
    ("/core/swagger/xindex.html", "index.html"),
    ("/core/swagger/index.html.bak", "index.html"),
    ("/core/swagger/swagger-ui.css.mapx", "swagger-ui.css.map"),
    ("/core/swagger/doc.jsonp", "doc.json"),
    ("/core/swagger/doc.json/", "doc.json"),
    # Nothing listed.
    ("/core/swagger/", None),
    ("/core/swagger/index", None),
    ("/core/swagger/index.htm", None),
    ("/core/swagger/doc.js", None),
    ("/core/swagger/swagger-ui.map", None),
    ("/core/swagger/index.css", None),
    ("/core/swagger/swagger-initializer.js", None),
    ("/core/swagger/oauth2-redirect.js", None),
    ("/core/swagger/INDEX.HTML", None),
    ("/core/swagger/x?f=doc", None),
])
def test_a_target_gets_the_listed_name_it_contains(viewer, canonical, target, served):
    status, headers, body = fetch(viewer.port, target)
    assert_answer(status, headers, body, served, canonical)


def assert_answer(status, headers, body, served, canonical):
    if served is None:
        assert (status, headers["Content-Type"], body) == (404, TEXT_TYPE, b"Not Found")
    else:
        expected_status, expected_type, expected_body = canonical(served)
        assert (status, headers["Content-Type"]) == (expected_status, expected_type)
        assert body == expected_body


# Targets that look like paths out of the folder, encoded names, and sizes. The router neither
# cleans nor decodes the target before matching, so a target under the prefix is matched as
# received; anything outside the prefix is the engine's.
ENGINE_NOT_FOUND = "engine not found"
BAD_REQUEST = "bad request"


@pytest.mark.parametrize("target, served", [
    ("/core/swagger/..", None),
    ("/core/swagger/../doc.json", "doc.json"),
    ("/core/swagger/../../../etc/passwd", None),
    ("/core/swagger/..%2f..%2fetc%2fpasswd", None),
    ("/core/swagger/%2e%2e/doc.json", "doc.json"),
    ("/core/swagger/%2e%2e%2fdoc.json", "doc.json"),
    ("/core/swagger/doc%2ejson", None),  # as received: the name is not there
    ("/core/swagger/%69ndex.html", None),
    ("/core/swagger/index.html%00", "index.html"),
    ("/core/swagger//doc.json", "doc.json"),
    ("/core/swagger/" + "a" * 16000 + "/swagger-ui.css", "swagger-ui.css"),
    ("/core/swagger/" + "a" * 16000, None),
    ("/core/swagger/?" + "doc.json&" * 1500, "doc.json"),
    ("/core/../core/swagger/doc.json", ENGINE_NOT_FOUND),
    ("/core//swagger/doc.json", ENGINE_NOT_FOUND),
    ("/core/Swagger/doc.json", ENGINE_NOT_FOUND),
    ("/core/swaggerdoc.json", ENGINE_NOT_FOUND),
    # Routed by the decoded path, matched by the target as received.
    ("/core/swagger%2fdoc.json", "doc.json"),
    ("/core/%73wagger/index.html", "index.html"),
    ("http://example.org/core/swagger/doc.json", "doc.json"),
    # A broken escape in the path: the server refuses the request before routing.
    ("/core/swagger/%zz/index.html", BAD_REQUEST),
], ids=lambda v: v if not isinstance(v, str) or len(v) < 60 else v[:40] + f"...({len(v)})")
def test_odd_targets(viewer, canonical, target, served):
    status, headers, body = fetch(viewer.port, target)
    if served == ENGINE_NOT_FOUND:
        assert (status, headers["Content-Type"], body) == (404, JSON_TYPE, NOT_FOUND)
    elif served == BAD_REQUEST:
        assert status == 400
    else:
        assert_answer(status, headers, body, served, canonical)


def test_the_prefix_without_its_slash_is_redirected_to_it(viewer):
    status, headers, _ = fetch(viewer.port, "/core/swagger")
    assert status == 301
    assert headers["Location"] == PREFIX


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH"])
@pytest.mark.parametrize("name", ["index.html", "doc.json", "swagger-ui.css", "nothing"])
def test_other_methods_get_the_engine_not_found_answer(viewer, method, name):
    status, headers, body = fetch(viewer.port, PREFIX + name, method=method)
    assert (status, headers["Content-Type"], body) == (404, JSON_TYPE, NOT_FOUND)


@pytest.mark.parametrize("name", ["index.html", "doc.json", "swagger-ui.css", "nothing"])
def test_head_gets_not_found_without_a_body(viewer, name):
    # On a raw socket: http.client would not read a body after HEAD even if one were sent.
    with socket.create_connection(("127.0.0.1", viewer.port), timeout=15) as sock:
        sock.sendall(f"HEAD {PREFIX}{name} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
                     .encode())
        answer = b""
        while piece := sock.recv(65536):
            answer += piece
    head, _, rest = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 404 "), answer[:300]
    assert rest == b""


@pytest.mark.parametrize("swagger", [{}, {"Swagger": False}], ids=["absent", "false"])
def test_with_the_document_off_everything_below_the_prefix_is_not_found(
        tmp_path_factory, database, swagger):
    svc = start_service(tmp_path_factory, database, **swagger)
    try:
        answers = {target: fetch(svc.port, target)
                   for target in [PREFIX, *(PREFIX + name for name in LISTED),
                                  "/core/swagger/x?f=doc.json", "/core/swagger/a/b"]}
    finally:
        svc.stop()
    wrong = {target: (status, headers["Content-Type"], body[:100])
             for target, (status, headers, body) in answers.items()
             if (status, headers["Content-Type"], body) != (404, JSON_TYPE, NOT_FOUND)}
    assert wrong == {}


def test_compression_applies_to_the_viewer_files_like_any_answer(tmp_path_factory, database):
    svc = start_service(tmp_path_factory, database, Swagger=True, GZIP={
        "Enable": True, "ExcludedExtentions": [".png"], "ExcludedPaths": ["/core/swagger/doc"]})
    try:
        gzip_on = {"Accept-Encoding": "gzip"}
        css = fetch(svc.port, PREFIX + "swagger-ui.css", headers=gzip_on)
        png = fetch(svc.port, PREFIX + "favicon-32x32.png", headers=gzip_on)
        doc = fetch(svc.port, PREFIX + "doc.json", headers=gzip_on)
        plain_doc = fetch(svc.port, PREFIX + "doc.json")
    finally:
        svc.stop()
    assert css[0] == 200 and css[1]["Content-Encoding"] == "gzip"
    assert gzip.decompress(css[2]) == package_file("swagger-ui.css")
    assert png[0] == 200 and png[1]["Content-Encoding"] is None
    assert png[2] == package_file("favicon-32x32.png")
    assert doc[0] == 200 and doc[1]["Content-Encoding"] is None
    assert doc[2] == plain_doc[2]


# ---- doc.json ----------------------------------------------------------------------------------

class Described:
    """Stands for the operation's description in the expected document; checked on its own."""


class Members(list):
    """A JSON object as its (name, value) pairs in order; tells {} from []."""

    def __repr__(self):
        return "{" + ", ".join(f"{name!r}: {value!r}" for name, value in self) + "}"


def members(*pairs):
    return Members(pairs)


EXPECTED_DOCUMENT = members(
    ("schemes", ["http", "https"]),
    ("swagger", "2.0"),
    ("info", members(
        ("description", "云平台定时转换名称接口文档"),
        ("title", "定时转换名称"),
        ("version", ""),
        ("contact", members(("name", "nimbrel maintainers"), ("email", "nimbrel@example.org"))),
    )),
    ("host", ""),
    ("basePath", "/core"),
    ("paths", members(
        ("/node", members(
            ("get", members(
                ("security", [members(("ApiKeyAuth", []))]),
                ("description", Described),
                ("tags", ["资产管理"]),
                ("summary", "根据过滤器查询资产数据"),
                ("parameters", [
                    members(("type", "string"), ("description", "项目ID, 默认default"),
                            ("name", "x-request-project"), ("in", "header")),
                    members(("type", "string"), ("description", "查询值"), ("name", "query"),
                            ("in", "query")),
                ]),
                ("responses", members(
                    ("200", members(
                        ("description", "查询结果"),
                        ("schema", members(
                            ("type", "array"),
                            ("items", members(("$ref", "#/definitions/entity.Node"))),
                        )),
                    )),
                )),
            )),
        )),
    )),
    ("definitions", members(
        ("entity.Node", members(
            ("type", "object"),
            ("properties", members(
                ("id", members(("type", "string"))),
                ("name", members(("type", "string"))),
            )),
        )),
    )),
    ("securityDefinitions", members(
        ("ApiKeyAuth", members(("type", "apiKey"), ("name", "Authorization"), ("in", "header"))),
    )),
)


def compare(actual, expected, where, described):
    """Walks both trees (objects as Members, in order) and fails at the first difference, naming
    where it is; collects the value found where Described stands."""
    if expected is Described:
        described.append(actual)
        return
    if isinstance(expected, Members):
        assert isinstance(actual, Members), f"{where}: an object expected, got {actual!r}"
        assert [n for n, _ in actual] == [n for n, _ in expected], f"{where}: members"
        for (name, a), (_, e) in zip(actual, expected):
            compare(a, e, f"{where}.{name}", described)
    elif isinstance(expected, list):
        assert type(actual) is list and len(actual) == len(expected), \
            f"{where}: {actual!r} != {expected!r}"
        for i, (a, e) in enumerate(zip(actual, expected)):
            compare(a, e, f"{where}[{i}]", described)
    else:
        assert type(actual) is type(expected) and actual == expected, \
            f"{where}: {actual!r} != {expected!r}"


def nesting_errors(text):
    """Lines whose leading blanks are not four per open object or array (strings skipped)."""
    errors = []
    depth = 0
    for number, line in enumerate(text.split("\n"), 1):
        body = line.lstrip(" ")
        if not body:
            continue
        expected = depth - 1 if body[0] in "]}" else depth
        if len(line) - len(body) != 4 * expected:
            errors.append((number, line))
        in_string = escaped = False
        for ch in line:
            if in_string:
                if escaped:
                    escaped = False
                elif ch == "\\":
                    escaped = True
                elif ch == '"':
                    in_string = False
            elif ch == '"':
                in_string = True
            elif ch in "[{":
                depth += 1
            elif ch in "]}":
                depth -= 1
    return errors


def test_doc_json_is_the_document(canonical):
    status, content_type, body = canonical("doc.json")
    assert (status, content_type) == (200, JSON_TYPE)
    text = body.decode("utf-8")
    document = json.loads(text, object_pairs_hook=Members)
    described = []
    compare(document, EXPECTED_DOCUMENT, "$", described)

    # The description of GET /node explains the query format, in Chinese, with an example.
    [description] = described
    assert isinstance(description, str)
    assert re.search(r"[\u4e00-\u9fff]", description)
    for word in ["limit", "skip", "sort", "filter", "project", "withCount",
                 "$regex", "$or", "$gt", "$lt", "$gte"]:
        assert word in description, word
    assert example_queries(description), description

    # The layout: four blanks per level, the schemes on one line.
    assert nesting_errors(text) == []
    assert text.lstrip().startswith("{") and text.rstrip().endswith("}")
    assert '\n    "schemes": ["http","https"],\n' in text


def example_queries(text):
    """The JSON objects written in the text that use the query's keys."""
    keys = {"limit", "skip", "sort", "filter", "project", "withCount"}
    found = []
    decoder = json.JSONDecoder()
    for m in re.finditer(r"\{", text):
        try:
            value, _ = decoder.raw_decode(text, m.start())
        except ValueError:
            continue
        if isinstance(value, dict) and keys & set(value):
            found.append(value)
    return found


# ---- index.html --------------------------------------------------------------------------------

def test_index_html_loads_only_listed_files_and_configures_the_viewer(viewer, canonical):
    status, content_type, body = canonical("index.html")
    assert (status, content_type) == (200, TYPES[".html"])
    page = Page(body.decode("utf-8"))
    assert page.title == "Swagger UI"

    referenced = {value for _, _, value in page.references}
    assert referenced == {"./swagger-ui.css", "./swagger-ui-bundle.js",
                          "./swagger-ui-standalone-preset.js", "./favicon-32x32.png",
                          "./favicon-16x16.png"}
    page_url = f"http://127.0.0.1:{viewer.port}{PREFIX}index.html"
    for value in referenced:
        url = urllib.parse.urljoin(page_url, value)
        assert url.startswith(f"http://127.0.0.1:{viewer.port}{PREFIX}"), value
        name = url.rsplit("/", 1)[1]
        assert name in LISTED, value
        assert canonical(name)[0] == 200, value

    inline = "\n".join(text for src, text in page.scripts if src is None)
    # doc.json beside the page: written as a relative URL, or resolved against the page's folder.
    doc_url = r"""\burl\s*:\s*(?:new\s+URL\(\s*)?(["'])(\./)?doc\.json\1"""
    assert re.search(doc_url, inline), inline
    for setting in [r"\bdeepLinking\s*:\s*true\b",
                    r"""\bdocExpansion\s*:\s*(["'])list\1""",
                    r"\bdefaultModelsExpandDepth\s*:\s*1\b",
                    r"\bpersistAuthorization\s*:\s*false\b"]:
        assert re.search(setting, inline), setting
    assert "initOAuth" not in body.decode("utf-8")
