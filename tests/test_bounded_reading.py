"""What the version index reads of an answer, and what it keeps: every body read as it
comes and never past its limit (over it, just under it, one that ends early, chunked or
not), the pages parsed as they come to the same links as whole, what is kept of a page
within the lookup's bounds, and the metadata of a file read within its own, from a
`.metadata`, a wheel (by ranges or sent whole) and an sdist unpacked as it comes."""

import io
import json
import random
import tarfile
import urllib.parse
import zipfile

import huge_index
import pytest
import sample_index

from quarn.cli.commands.version import _http, _links, _metadata
from quarn.cli.commands.version.check_available import CheckAvailableVersions, IndexUnavailable
from quarn.cli.pip_settings import Settings

MiB = 1024 * 1024


pytestmark = pytest.mark.usefixtures("fresh_lookup")


@pytest.fixture(scope="module")
def index_root(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("bounded-index"))
    sample_index.make_index(root)
    return root


@pytest.fixture(params=["length", "chunked", "close"])
def framing(request):
    return request.param


@pytest.fixture
def huge(index_root, framing):
    server = huge_index.HugeIndex(index_root, framing)
    yield server
    server.close()


class Blob:
    """A body of `size` bytes of one letter after another, in pieces of `piece` bytes."""

    content_type = "application/octet-stream"

    def __init__(self, size, piece=1000):
        self.size, self.piece = size, piece

    def data(self):
        return bytes(ord("a") + i % 26 for i in range(self.size))

    def chunks(self):
        data = self.data()
        for start in range(0, self.size, self.piece):
            yield data[start : start + self.piece]


def client(url):
    return _http.Client(Settings(None), [url])


def read(huge, limit):
    """The huge page's body through the bounded reader, with `limit`."""
    http_client = client(huge.url)
    try:
        with http_client.open(huge.simple + "quarn/", "*/*") as answer:
            assert answer.status == 200
            return answer.read(limit, "a test body")
    finally:
        http_client.close()


# ---- the bounded reader ----------------------------------------------------------------------


@pytest.mark.parametrize("size", [0, 1, 999, 5000, 300_000])
def test_a_body_up_to_its_limit_is_read_whole_in_any_framing(huge, size):
    huge.page = Blob(size)
    assert read(huge, size) == Blob(size).data()
    assert read(huge, size + 1) == Blob(size).data()  # just under


@pytest.mark.parametrize("size", [1, 5000, 600_000])
def test_a_body_past_its_limit_is_too_large_naming_its_url_and_the_limit(huge, size):
    huge.page = Blob(size + 1)
    with pytest.raises(_http.TooLarge) as caught:
        read(huge, size)
    assert str(caught.value) == (
        f"{huge.simple}quarn/ is larger than {_http.size_text(size)}, the most a test body may be"
    )
    # Not read on: what was sent is the limit and the chunks in flight at most.
    assert huge.sent <= size + 4 * _http.CHUNK + 1


def test_a_body_past_its_announced_limit_is_refused_before_it_is_read(index_root):
    huge = huge_index.HugeIndex(index_root, "length")
    try:
        huge.page = Blob(50 * MiB)
        with pytest.raises(_http.TooLarge):
            read(huge, 1 * MiB)
        assert huge.sent < 50 * MiB
    finally:
        huge.close()


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_body_that_ends_early_is_an_error_saying_so(huge, framing):
    huge.page, huge.short = Blob(10_000), 10
    with pytest.raises(_http.FetchError, match=r"quarn/ ended early, after [\d,]+"):
        read(huge, 1 * MiB)


@pytest.mark.parametrize("framing", ["close"])
def test_a_body_ended_by_closing_the_connection_is_what_came(huge, framing):
    huge.page, huge.short = Blob(10_000), 10
    assert read(huge, 1 * MiB) == Blob(10_000).data()[:-10]


@pytest.mark.parametrize("framing", ["length", "chunked"])
def test_a_body_cut_at_its_limit_leaves_the_client_able_to_go_on(huge, framing):
    """Each refusal ends its connection and frees its slot: more refusals than the
    connections one server may have, then an ordinary answer, on the same client."""
    huge.page = Blob(100_000)
    http_client = client(huge.url)
    try:
        for _ in range(_http.MAX_PER_HOST + 2):
            with pytest.raises(_http.TooLarge), http_client.open(
                huge.simple + "quarn/", "*/*"
            ) as answer:
                answer.read(1000, "a test body")
        assert http_client.get(huge.simple + "quarn-core/", "text/html", limit=MiB).status == 200
    finally:
        http_client.close()


def test_a_small_answer_read_whole_keeps_its_connection(index_root):
    huge = huge_index.HugeIndex(index_root, "length")
    huge.page = Blob(1000)
    http_client = client(huge.url)
    try:
        for _ in range(3):
            assert read_with(http_client, huge) == Blob(1000).data()
            (pool,) = http_client._pools.values()
            assert len(pool._idle) == 1  # back in its pool, for the next request
    finally:
        http_client.close()
        huge.close()


def read_with(http_client, huge):
    with http_client.open(huge.simple + "quarn/", "*/*") as answer:
        return answer.read(MiB, "a test body")


def test_a_file_of_this_machine_is_read_within_its_limit(tmp_path):
    path = tmp_path / "page"
    path.write_bytes(b"x" * 1000)
    with open(path, "rb") as file:
        assert b"".join(_http.file_chunks(file, str(path), 1000, "a page")) == b"x" * 1000
    with open(path, "rb") as file, pytest.raises(_http.TooLarge, match="the most a page may be"):
        b"".join(_http.file_chunks(file, str(path), 999, "a page"))


@pytest.mark.parametrize(("size", "text"), [
    (256 * MiB, "256 MiB"), (8 * MiB, "8 MiB"), (64 * 1024, "64 KiB"), (1000, "1,000 bytes"),
    (3 << 30, "3 GiB"),
])  # fmt: skip
def test_sizes_in_messages(size, text):
    assert _http.size_text(size) == text


# ---- pages parsed as they come ----------------------------------------------------------------

BASE = "http://127.0.0.1/simple/quarn/"


def links_of(links):
    return [(link.url, link.requires_python, link.yanked, link.metadata) for link in links]


def pieces(data, size):
    return [data[i : i + size] for i in range(0, len(data), size)] or [b""]


HTML = (
    "<!DOCTYPE html><html><head><base href='/other/'><title>Links &amp; more</title></head>"
    "<body><!-- <a href='hidden.whl'> --><script>var a = '<a href=\"s.whl\">';</script>"
    '<a href="quarn-1.0-py3-none-any.whl#sha256=ab" data-requires-python="&gt;=3.8">x</a>'
    "<A HREF=quarn-2.0.tar.gz DATA-YANKED data-core-metadata=true>y</A>"
    '<a href="caf\u00e9-1.0.whl" data-dist-info-metadata="sha256=1">\u00e9</a>'
    "<a>no href</a><a href=''>empty</a><br/>text &lt; more</body></html>"
)


@pytest.mark.parametrize("size", [1, 2, 3, 7, 64, 100_000])
def test_an_html_page_parsed_as_it_comes_gives_the_links_of_the_whole(size):
    kept = _links.Kept()
    _links.read_page(pieces(HTML.encode(), size), "text/html", BASE, kept)
    assert links_of(kept.links()) == links_of(_links.html_links(HTML, BASE))
    assert [link.filename for link in kept.links()] == [
        "quarn-1.0-py3-none-any.whl", "quarn-2.0.tar.gz", "caf\u00e9-1.0.whl"]  # fmt: skip


def whole_json(text):
    """What the lookup made of a JSON page before it read pages as they come."""
    try:
        data = json.loads(text)
    except ValueError:
        return "does not parse"
    if not isinstance(data, dict) or not isinstance(data.get("files", []), list):
        return "not a project page"
    found = []
    for entry in data.get("files", []):
        if not isinstance(entry, dict) or not isinstance(entry.get("url"), str):
            continue
        yanked, requires = entry.get("yanked", False), entry.get("requires-python")
        metadata = entry.get("core-metadata")
        if metadata is None:
            metadata = entry.get("dist-info-metadata")
        found.append((urllib.parse.urljoin(BASE, entry["url"]), requires if isinstance(requires, str) else None,
                      yanked is not False and yanked is not None, bool(metadata)))  # fmt: skip
    return found


def streamed_json(text, size):
    kept = _links.Kept()
    try:
        _links.read_page(pieces(text.encode(), size), _links.JSON_TYPE, BASE, kept)
    except ValueError as exc:
        return "not a project page" if "not a project page" in str(exc) else "does not parse"
    return links_of(kept.links())


JSON_CASES = [
    '{"files": []}', "{}", "[]", '{"files": {}}', '"files"', "", "  ",
    '{"files": [1, "x", {"url": 3}, {"url": "a.whl"}, [], null]}',
    '{"files": [{"url": "a.whl", "yanked": "bad", "requires-python": ">=3",'
    ' "core-metadata": {"sha256": "x"}}]}',
    '{"files": [{"url": "a.whl", "yanked": 0, "core-metadata": {}, "dist-info-metadata": true}]}',
    '{"files": [{"url": "a.whl", "yanked": null, "core-metadata": null,'
    ' "dist-info-metadata": [1]}]}',
    '{"files": [{"url": "a.whl"}], "files": [{"url": "b.whl"}]}',
    '{"files": [{"url": "a.whl"}], "files": 3}',
    '{"files": [{"url": "a.whl"},]}', '{"files": [{"url": "a.whl"}]} x',
    '{"files": [{"url": "a.whl" "b": 1}]}', '{"files": [{"url": "a"}', '{"a": 1}}',
    '{"meta": {"a": [1, 2.5e+3, -0, true, false, null, {"b": []}]},'
    ' "files": [{"url": "\\u0061.whl", "url": "c.whl"}]}',
    ' { "files" : [ { "url" : "a.whl" , "x": [[[]]] } ] , "versions": ["1", "2"] } ',
    '{"files": [{"url": "a.whl", "yanked": 1e5}, {"url": "b", "yanked": -Infinity}]}',
    '{"a": }', '{"a" 1}', "{,}", '{"files": [{"url": "a\\x"}]}', '{"a": [1 2]}',
    '{"files": [{"url": "a.whl", "core-metadata": 0.0}, {"url": "b", "core-metadata": ""}]}',
]  # fmt: skip


@pytest.mark.parametrize("size", [1, 2, 5, 13, 100_000])
@pytest.mark.parametrize("text", JSON_CASES)
def test_a_json_page_read_as_it_comes_is_what_the_whole_decodes_to(text, size):
    assert streamed_json(text, size) == whole_json(text)


def test_json_pages_changed_at_random_are_read_as_the_whole_would_be():
    rng = random.Random(27)
    files = [{"filename": "a", "url": f"a-{i}.whl", "hashes": {"sha256": "ab"},
              "requires-python": ">=3.8", "yanked": i % 3 == 0,
              "core-metadata": {"sha256": "x"} if i % 2 else False} for i in range(4)]  # fmt: skip
    page = json.dumps({"meta": {"api-version": "1.1"}, "name": "q", "files": files,
                       "versions": ["1", "2"]})  # fmt: skip
    alphabet = '{}[],:"\\ 0123456789.eE+-tfnul\n'
    for _ in range(1500):
        text = list(page)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(text))
            change = rng.random()
            if change < 0.4:
                text[at] = rng.choice(alphabet)
            elif change < 0.7:
                del text[at]
            else:
                text.insert(at, rng.choice(alphabet))
        changed = "".join(text)
        for size in (1, 4, 13, 10_000):
            assert streamed_json(changed, size) == whole_json(changed), (changed, size)


@pytest.mark.parametrize(("page", "content_type"), [
    ("<html><!--" + "x" * (2 * MiB), "text/html"),
    ("<html><script>" + "x" * (2 * MiB), "text/html"),
    ('<html><a href="' + "x" * (2 * MiB), "text/html"),
    ('{"files": [{"url": "' + "x" * (2 * MiB) + '"}]}', _links.JSON_TYPE),
    ('{"meta": "' + "x" * (2 * MiB) + '", "files": []}', _links.JSON_TYPE),
])  # fmt: skip
def test_a_construct_longer_than_the_limit_is_refused_as_it_comes(page, content_type):
    kept = _links.Kept()
    with pytest.raises(_links.PageRefused, match="longer than 1 MiB"):
        _links.read_page(pieces(page.encode(), 64 * 1024), content_type, BASE, kept)


def test_deep_json_is_skipped_without_recursion():
    page = '{"meta": ' + "[" * 100_000 + "]" * 100_000 + ', "files": [{"url": "a.whl"}]}'
    assert [link.filename for link in _links.json_links(page, BASE)] == ["a.whl"]


# ---- what is kept of a page -------------------------------------------------------------------


def test_past_the_folding_point_only_the_file_pip_would_take_of_each_version_is_kept():
    from packaging import tags

    supported = {tags.Tag("py3", "none", "any"): 1, tags.Tag("cp311", "cp311", "linux_x86_64"): 0}
    names = ["quarn-1.0-py3-none-any.whl", "quarn-1.0-cp311-cp311-linux_x86_64.whl",
             "quarn-1.0.tar.gz", "quarn-2.0-cp27-cp27m-win32.whl", "quarn-2.0.tar.gz",
             "other-3.0-py3-none-any.whl", "quarn-3.0-py3-none-any.whl"]  # fmt: skip
    links = [_links.Link(BASE + n, None, n == "quarn-3.0-py3-none-any.whl") for n in names]
    folded = _links.Kept(_links.Budget(100, 0), "quarn", supported)
    whole = _links.Kept(_links.Budget(100, 100), "quarn", supported)
    for link in links:
        folded.add(link)
        whole.add(link)
    assert [link.filename for link in folded.links()] == [
        "quarn-1.0-cp311-cp311-linux_x86_64.whl", "quarn-2.0.tar.gz"]  # fmt: skip
    assert whole.links() == links
    chosen = [
        c.link.filename
        for c in _links.preferred(
            [
                c
                for c in _links.candidates(whole.links(), "quarn", supported, None)
                if not c.yanked
            ],
            False,
        )
    ]
    assert chosen == [link.filename for link in reversed(folded.links())]


@pytest.fixture(scope="module")
def choices(tmp_path_factory):
    from conftest import choice_pages

    root = tmp_path_factory.mktemp("choices")
    sample_index.make_pages(str(root), choice_pages())
    server = sample_index.serve(str(root))
    yield server
    server.close()


@pytest.mark.parametrize("python", ["3.8", "3.12"])
@pytest.mark.parametrize("settings", [{}, {"PIP_ONLY_BINARY": ":all:"}, {"PIP_NO_BINARY": ":all:"},
                                      {"PIP_PREFER_BINARY": "1"}])  # fmt: skip
@pytest.mark.parametrize("path", ["/simple/", "/html/simple/"])
def test_folded_pages_give_the_choice_of_whole_ones(choices, monkeypatch, tmp_path, python,
                                                    settings, path):  # fmt: skip
    venv = tmp_path / f"venv-{python}"
    venv.mkdir()
    (venv / "pyvenv.cfg").write_text(f"home = /usr/bin\nversion = {python}.0\n")
    monkeypatch.setenv("PIP_INDEX_URL", choices.url + path)
    for key, value in settings.items():
        monkeypatch.setenv(key, value)

    def lookup():
        monkeypatch.setattr(CheckAvailableVersions, "_pages", {})
        return (CheckAvailableVersions.get_latest_version(["quarn"], venv=str(venv)),
                CheckAvailableVersions.get_all_available_versions(["quarn"], venv=str(venv)))  # fmt: skip

    whole = lookup()
    monkeypatch.setattr(_links, "FOLD_AT", 0)
    assert lookup() == whole


def served_page(huge, form, size, **kwargs):
    huge.page = huge_index.Page(form, size, huge_index.real_files(huge.root, "quarn"), **kwargs)
    return huge


@pytest.fixture
def quiet(index_root):
    server = huge_index.HugeIndex(index_root, "chunked")
    server.root = index_root
    yield server
    server.close()


@pytest.mark.parametrize("form", ["html", "json"])
def test_a_page_past_its_size_is_refused_naming_it_and_the_limit(quiet, monkeypatch, form):
    monkeypatch.setattr(_links, "PAGE_LIMIT", 2 * MiB)
    monkeypatch.setenv("PIP_INDEX_URL", quiet.simple)
    served_page(quiet, form, 2 * MiB + 1)
    with pytest.raises(IndexUnavailable) as caught:
        CheckAvailableVersions.get_latest_version(["quarn"])
    assert str(caught.value) == (
        f"cannot use the package index {quiet.simple} for quarn: {quiet.simple}quarn/ is larger "
        "than 2 MiB, the most an index page may be"
    )


@pytest.mark.parametrize("form", ["html", "json"])
def test_a_page_just_under_its_size_is_read(quiet, monkeypatch, form):
    monkeypatch.setattr(_links, "PAGE_LIMIT", 2 * MiB)
    monkeypatch.setenv("PIP_INDEX_URL", quiet.simple)
    served_page(quiet, form, 2 * MiB)
    assert CheckAvailableVersions.get_latest_version(["quarn"]) == {"quarn": "22.1.0"}


def test_a_page_of_more_files_than_a_page_may_list_is_refused(quiet, monkeypatch):
    monkeypatch.setattr(_links, "MAX_FILES", 1000)
    monkeypatch.setenv("PIP_INDEX_URL", quiet.simple)
    served_page(quiet, "html", 2 * MiB, dense=True)
    with pytest.raises(
        IndexUnavailable, match="quarn/ lists more than 1,000 files, the most a page may list"
    ):
        CheckAvailableVersions.get_latest_version(["quarn"])


def test_pages_that_bring_more_files_than_the_lookup_keeps_are_refused(quiet, monkeypatch):
    monkeypatch.setattr(_links, "MAX_KEPT", 500)
    monkeypatch.setattr(_links, "FOLD_AT", 100)
    monkeypatch.setenv("PIP_INDEX_URL", quiet.simple)
    served_page(quiet, "html", 1 * MiB, distinct=True)
    with pytest.raises(IndexUnavailable, match=r"quarn/ brings the files kept of the "
                       r"lookup's pages past 500, the most it keeps"):  # fmt: skip
        CheckAvailableVersions.get_latest_version(["quarn"])


def test_a_page_of_many_files_of_few_versions_is_kept_folded(quiet, monkeypatch):
    monkeypatch.setattr(_links, "MAX_KEPT", 500)
    monkeypatch.setattr(_links, "FOLD_AT", 100)
    monkeypatch.setenv("PIP_INDEX_URL", quiet.simple)
    served_page(quiet, "html", 1 * MiB)  # 16 wheels a version: 200 versions, 3,000 files
    assert CheckAvailableVersions.get_latest_version(["quarn"]) == {"quarn": "22.1.0"}
    (page,) = [v for k, v in CheckAvailableVersions._pages.items() if k[0] == "page"]
    kept = page.once.result().links
    assert 100 < len(kept) <= 500
    assert len({link.filename.split("-")[1] for link in kept}) == len(kept)  # one a version


# ---- metadata within its bounds ----------------------------------------------------------------


NEWEST = "quarn-22.1.0-py3-none-any.whl"


def metadata_of(huge, size):
    """The newest wheel's Requires-Python (>=4) only in its `.metadata`, of `size` bytes."""
    real = huge_index.real_files(huge.root, "quarn", metadata_of=NEWEST)
    huge.page = huge_index.Page("html", 4096 + 1024 * len(real), real)
    huge.metadata = (f"/files/{NEWEST}.metadata",
                     huge_index.Metadata(size, "quarn", "22.1.0", ">=4"))  # fmt: skip


def test_a_metadata_file_past_its_limit_is_refused_naming_it_and_the_limit(quiet, monkeypatch):
    monkeypatch.setattr(_metadata, "METADATA_LIMIT", 1 * MiB)
    monkeypatch.setenv("PIP_INDEX_URL", quiet.simple)
    metadata_of(quiet, MiB + 1)
    with pytest.raises(IndexUnavailable) as caught:
        CheckAvailableVersions.get_latest_version(["quarn"])
    wheel = f"{quiet.url}/files/{NEWEST}"
    assert str(caught.value) == (
        f"cannot read the metadata of quarn 22.1.0 ({wheel}): {wheel}.metadata is larger than "
        "1 MiB, the most a metadata file may be"
    )


def test_a_metadata_file_just_under_its_limit_is_read(quiet, monkeypatch):
    monkeypatch.setattr(_metadata, "METADATA_LIMIT", 1 * MiB)
    monkeypatch.setenv("PIP_INDEX_URL", quiet.simple)
    metadata_of(quiet, MiB)
    # Its Requires-Python (>=4) passes over 22.1.0.
    assert CheckAvailableVersions.get_latest_version(["quarn"]) == {"quarn": "21.3.0"}


@pytest.mark.parametrize("ending", ["\n", "\r\n", "\r"])
@pytest.mark.parametrize("size", [1, 3, 50, 10_000])
def test_only_the_headers_of_a_metadata_file_are_kept_and_they_say_the_same(ending, size):
    text = ending.join(["Metadata-Version: 2.1", "Name: quarn", "Summary: a", "  continued",
                        "Requires-Python: >=3.8", "", "Requires-Python: >=9 (the description)",
                        "more"]).encode()  # fmt: skip
    kept = _metadata._headers(pieces(text, size))
    assert len(kept) < len(text) - 20
    assert _metadata._field(kept) == _metadata._field(text) == ">=3.8"


def zipped(members, padding=0, dist_info_first=False):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        items = list(members.items())
        if padding:
            noise = sample_index._noise(padding)
            items = items + [("quarn/blob.bin", noise)] if dist_info_first else \
                [("quarn/blob.bin", noise)] + items  # fmt: skip
        for name, data in items:
            archive.writestr(name, data)
    return out.getvalue()


def wheel(requires=">=3.8", size=0, first=False, metadata_size=0):
    metadata = f"Metadata-Version: 2.1\nName: quarn\nVersion: 1.0\nRequires-Python: {requires}\n\n"
    metadata += "d" * metadata_size
    return zipped({"quarn-1.0.dist-info/METADATA": metadata.encode(),
                   "quarn-1.0.dist-info/WHEEL": b"Wheel-Version: 1.0\n"}, size, first)  # fmt: skip


class Served:
    """A file served at /files/NAME by the sample index's server (ranges or not)."""

    def __init__(self, tmp_path, name, data, ranges):
        root = tmp_path / "served"
        (root / "files").mkdir(parents=True)
        (root / "files" / name).write_bytes(data)
        self.server = sample_index.serve(str(root), ranges=ranges)
        self.link = _links.Link(f"{self.server.url}/files/{name}", None, False)

    def requires(self):
        http_client = client(self.server.url)
        try:
            return _metadata.requires_python(self.link, http_client)
        finally:
            http_client.close()
            self.server.close()


@pytest.mark.parametrize("ranges", [True, False])
@pytest.mark.parametrize("first", [False, True])
def test_a_big_wheel_is_read_within_what_is_kept_with_ranges_or_sent_whole(
    tmp_path, monkeypatch, ranges, first
):
    monkeypatch.setattr(_metadata, "ARCHIVE_KEPT", 2 * MiB)
    monkeypatch.setattr(_metadata, "HEAD_KEPT", 256 * 1024)
    served = Served(tmp_path, "quarn-1.0-py3-none-any.whl", wheel(">=3.7", 8 * MiB, first), ranges)
    assert served.requires() == ">=3.7"


def test_a_wheel_sent_whole_whose_metadata_lies_in_its_middle_is_an_error(tmp_path, monkeypatch):
    monkeypatch.setattr(_metadata, "ARCHIVE_KEPT", 2 * MiB)
    monkeypatch.setattr(_metadata, "HEAD_KEPT", 256 * 1024)
    data = zipped({"quarn/a.bin": sample_index._noise(MiB),
                   "quarn-1.0.dist-info/METADATA": b"Requires-Python: >=3\n",
                   "quarn/b.bin": sample_index._noise(4 * MiB)})  # fmt: skip
    served = Served(tmp_path, "quarn-1.0-py3-none-any.whl", data, False)
    with pytest.raises(_metadata.MetadataError, match="only whole, and its metadata lies outside"):
        served.requires()


@pytest.mark.parametrize("ranges", [True, False])
def test_a_wheels_metadata_past_its_limit_is_refused(tmp_path, monkeypatch, ranges):
    monkeypatch.setattr(_metadata, "METADATA_LIMIT", 64 * 1024)
    served = Served(tmp_path, "quarn-1.0-py3-none-any.whl", wheel(metadata_size=70_000), ranges)
    with pytest.raises(_metadata.MetadataError, match="METADATA is larger than 64 KiB"):
        served.requires()


def test_a_wheel_listing_more_files_than_are_read_is_refused(tmp_path, monkeypatch):
    monkeypatch.setattr(_metadata, "MAX_ENTRIES", 10)
    data = zipped({f"quarn/{i}.py": b"" for i in range(11)})
    served = Served(tmp_path, "quarn-1.0-py3-none-any.whl", data, True)
    with pytest.raises(_metadata.MetadataError, match="lists more than 10 files"):
        served.requires()


def tarred(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return out.getvalue()


@pytest.mark.parametrize("ranges", [True, False])
def test_a_tar_sdist_is_unpacked_as_it_comes_up_to_its_pkg_info(tmp_path, ranges):
    data = tarred([("quarn-1.0/setup.py", b"x" * 100_000),
                   ("quarn-1.0/PKG-INFO", b"Name: quarn\nRequires-Python: >=3.6\n\nbody"),
                   ("quarn-1.0/big.bin", sample_index._noise(4 * MiB))])  # fmt: skip
    served = Served(tmp_path, "quarn-1.0.tar.gz", data, ranges)
    assert served.requires() == ">=3.6"


def test_a_tar_sdist_past_what_is_read_of_it_is_refused(tmp_path, monkeypatch):
    monkeypatch.setattr(_metadata, "SDIST_LIMIT", 1 * MiB)
    data = tarred([("quarn-1.0/big.bin", sample_index._noise(2 * MiB)),
                   ("quarn-1.0/PKG-INFO", b"Requires-Python: >=3.6\n")])  # fmt: skip
    served = Served(tmp_path, "quarn-1.0.tar.gz", data, True)
    with pytest.raises(_metadata.MetadataError, match="larger than 1 MiB"):
        served.requires()


def test_a_zip_sdist_is_read_by_ranges(tmp_path):
    data = zipped({"quarn-1.0/PKG-INFO": b"Requires-Python: >=3.5\n"}, 4 * MiB)
    served = Served(tmp_path, "quarn-1.0.zip", data, True)
    assert served.requires() == ">=3.5"
