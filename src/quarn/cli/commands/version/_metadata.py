"""The Requires-Python of a file pip would take, read from the file's own metadata.

pip learns it from the page where the page says it; otherwise from the metadata file the
index serves beside the file (`Link.metadata`), otherwise from the file itself: a wheel's
`*.dist-info/METADATA`, an sdist's `PKG-INFO` (pip builds the sdist's metadata; the
PKG-INFO it was made from says the same). Over HTTP a wheel is read from its tail: one
range request brings the zip's directory and, as wheels are laid out, the dist-info files
with it; a server that answers ranges with the whole file is read whole. A server that
refuses the file for want of credentials (`Refused`) refuses pip as well: the caller
leaves the verdict to pip's own fetch.

Every module the readers use is imported here, with the module: the index's threads run
these readers and never import anything (see check_available).
"""

import email.message  # noqa: F401 - the parser's message class, imported on its first use
import email.parser
import encodings.cp437  # noqa: F401 - zipfile decodes member names in it
import gzip  # noqa: F401 - tarfile imports it when it opens a .tar.gz
import io
import os
import tarfile
import urllib.parse
import zipfile
from typing import List, Optional

from ._http import Client, FetchError
from ._links import Link

try:  # tarfile imports these for .tar.bz2 and .tar.xz; a Python may be built without them
    import bz2  # noqa: F401
    import lzma  # noqa: F401
except ImportError:  # pragma: no cover - then tarfile cannot read those either
    pass

# How much of a wheel's end the first request asks for, and at least how much any later
# one does: the zip's directory and the dist-info files fit in it for any usual wheel.
TAIL_BYTES = 64 * 1024


# The answers that refuse the file to a client without the credentials the server wants.
REFUSED_STATUSES = (401, 403)


class MetadataError(Exception):
    """The file, or its metadata, cannot be read; `str()` says why."""


class Refused(MetadataError):
    """The server refuses the file itself for want of credentials: pip, asking with the
    same ones, is refused it too, once it has chosen it."""


def requires_python(link: Link, client: Client) -> Optional[str]:
    """The Requires-Python of the link's file from its metadata; None where it says none
    (or, for an sdist without a PKG-INFO, where only building it would tell)."""
    url = link.url.split("#", 1)[0]
    path = None  # a file of this machine
    if "://" not in url or url.startswith("file:"):
        path = urllib.parse.unquote(urllib.parse.urlsplit(url).path) if "://" in url else url
    if link.metadata:
        metadata = _served_metadata(client, url + ".metadata", path)
        if metadata is not None:
            return _field(metadata)
        # The page said the file is there and it is not: the file itself says the same.
    if path is not None:
        with open(path, "rb") as local:
            return _from_archive(local, link.filename)
    if link.filename.endswith(".whl"):
        return _from_archive(_Remote(client, url), link.filename)
    return _from_archive(io.BytesIO(_get(client, url, None).body), link.filename)


def _field(metadata: bytes) -> Optional[str]:
    message = email.parser.HeaderParser().parsestr(metadata.decode("utf-8", "replace"))
    value = message.get("Requires-Python")
    return str(value).strip() if value is not None else None


def _from_archive(file: "io.IOBase", filename: str) -> Optional[str]:
    try:
        if filename.endswith(".whl"):
            return _field(_wheel_metadata(file))
        found = _sdist_metadata(file, filename)
        return _field(found) if found is not None else None
    except (zipfile.BadZipFile, tarfile.TarError, EOFError, OSError) as exc:
        raise MetadataError(f"{filename} is not an archive pip can read ({exc})") from None


def _wheel_metadata(file: "io.IOBase") -> bytes:
    with zipfile.ZipFile(file) as archive:
        found = [n for n in archive.namelist() if _top_level(n, ".dist-info/METADATA")]
        if len(found) != 1:
            # pip refuses such a wheel too.
            raise MetadataError(f"the wheel has {len(found)} .dist-info/METADATA files, not one")
        return archive.read(found[0])


def _sdist_metadata(file: "io.IOBase", filename: str) -> Optional[bytes]:
    """The sdist's top-level PKG-INFO; None where it has none."""
    if filename.lower().endswith(".zip"):
        with zipfile.ZipFile(file) as archive:
            names = [n for n in archive.namelist() if _top_level(n, "/PKG-INFO")]
            return archive.read(names[0]) if names else None
    with tarfile.open(fileobj=file, mode="r:*") as archive:  # type: ignore[call-overload]
        for member in archive:
            if member.isfile() and _top_level(member.name, "/PKG-INFO"):
                extracted = archive.extractfile(member)
                return extracted.read() if extracted is not None else None
    return None


def _top_level(name: str, suffix: str) -> bool:
    """Whether an archive member is `DIRECTORY` + `suffix` of a directory at the top."""
    return name.count("/") == 1 and name.endswith(suffix)


def _served_metadata(client: Client, url: str, path: Optional[str]) -> Optional[bytes]:
    if path is not None:
        try:
            with open(path + ".metadata", "rb") as local:
                return local.read()
        except FileNotFoundError:
            return None
    try:
        response = client.get(url, "*/*")
    except FetchError as exc:
        raise MetadataError(str(exc)) from None
    return response.body if response.status == 200 else None


def _get(client: Client, url: str, byte_range: Optional[str]) -> "_Part":
    """A GET of the file, or of the bytes `byte_range` says ("-N": the last N)."""
    extra = {"Range": "bytes=" + byte_range} if byte_range else None
    try:
        response = client.get(url, "*/*", extra)
    except FetchError as exc:
        raise MetadataError(str(exc)) from None
    if response.status == 206 and response.content_range:
        return _Part(response.body, response.content_range)
    if response.status == 200:
        return _Part(response.body, None)
    if response.status in REFUSED_STATUSES:
        raise Refused(f"HTTP status {response.status}")
    raise MetadataError(f"HTTP status {response.status}")


class _Part:
    """The bytes one answer brought: from `first`, of a file of `size` bytes."""

    __slots__ = ("body", "first", "size")

    def __init__(self, body: bytes, content_range: Optional[str]) -> None:
        self.body = body
        self.first, self.size = 0, len(body)
        if content_range is not None:
            # "bytes FIRST-LAST/SIZE"
            try:
                span, _, size = content_range.split(" ", 1)[1].partition("/")
                self.first, self.size = int(span.split("-", 1)[0]), int(size)
            except (IndexError, ValueError):
                raise MetadataError(
                    f"the answer's Content-Range {content_range!r} does not parse"
                ) from None


class _Remote(io.RawIOBase):
    """A file on a server, read by ranges: its tail first, any other part as it is read."""

    def __init__(self, client: Client, url: str) -> None:
        super().__init__()
        self.client, self.url = client, url
        part = _get(client, url, f"-{TAIL_BYTES}")
        self.size = part.size
        self.parts: List[_Part] = [part]
        self.position = 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self.position

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        start = {os.SEEK_SET: 0, os.SEEK_CUR: self.position, os.SEEK_END: self.size}[whence]
        self.position = max(start + offset, 0)
        return self.position

    def readinto(self, buffer: "bytearray") -> int:  # type: ignore[override]
        end = min(self.position + len(buffer), self.size)
        if end <= self.position:
            return 0
        data = self._span(self.position, end)
        buffer[: len(data)] = data
        self.position += len(data)
        return len(data)

    def _span(self, start: int, end: int) -> bytes:
        for part in self.parts:
            if part.first <= start and end <= part.first + len(part.body):
                return part.body[start - part.first : end - part.first]
        last = min(self.size, max(end, start + TAIL_BYTES)) - 1
        part = _get(self.client, self.url, f"{start}-{last}")
        if part.first > start or part.first + len(part.body) < end:
            raise MetadataError(f"the server answered other bytes than {start}-{last}")
        self.parts.append(part)
        return part.body[start - part.first : end - part.first]
