"""The Requires-Python of a file pip would take, read from the file's own metadata.

pip learns it from the page where the page says it; otherwise from the metadata file the
index serves beside the file (`Link.metadata`), otherwise from the file itself: a wheel's
`*.dist-info/METADATA`, an sdist's `PKG-INFO` (pip builds the sdist's metadata; the
PKG-INFO it was made from says the same). Over HTTP a wheel (or a zip sdist) is read from
its tail: one range request brings the zip's directory and, as wheels are laid out, the
dist-info files with it; a server that answers ranges with the whole file is read as it
comes, its first HEAD_KEPT and last ARCHIVE_KEPT - HEAD_KEPT bytes kept (where the
dist-info lies in any wheel), the rest dropped. A tar sdist is unpacked as it comes, up
to its PKG-INFO. A server that refuses the file for want of credentials (`Refused`)
refuses pip as well: the caller leaves the verdict to pip's own fetch.

Bounds (none that a real file comes near): a metadata file, a METADATA or a PKG-INFO of
at most METADATA_LIMIT bytes, of which only the headers are kept (Requires-Python is one);
at most ARCHIVE_KEPT bytes of a wheel kept, with a directory of at most MAX_ENTRIES files;
at most SDIST_LIMIT bytes of a tar sdist read. Past one, the read is a `MetadataError`
that names the file and the limit. At most READS_AT_ONCE reads run at a time, so that what
they keep adds up to a bound whatever the number of names.

Every module the readers use is imported here, with the module: the index's threads run
these readers and never import anything (see check_available).
"""

import email.message  # noqa: F401 - the parser's message class, imported on its first use
import email.parser
import encodings.cp437  # noqa: F401 - zipfile decodes member names in it
import gzip  # noqa: F401 - tarfile imports it when it opens a .tar.gz
import io
import os
import re
import tarfile
import threading
import urllib.parse
import zipfile
from typing import Iterable, Iterator, List, Optional

from ._http import Client, FetchError, TooLarge, file_chunks, size_text
from ._links import Link

try:  # tarfile imports these for .tar.bz2 and .tar.xz; a Python may be built without them
    import bz2  # noqa: F401
    import lzma  # noqa: F401
except ImportError:  # pragma: no cover - then tarfile cannot read those either
    pass

# How much of a wheel's end the first request asks for, and at least how much any later
# one does: the zip's directory and the dist-info files fit in it for any usual wheel.
TAIL_BYTES = 64 * 1024
# The most a metadata file (or a METADATA, a PKG-INFO) may be: the biggest real ones, with
# a long description and its change log, are about a MB.
METADATA_LIMIT = 8 * 1024 * 1024
# The most of a wheel (or a zip sdist) kept to read its metadata: its directory (some
# hundred bytes a file) and its dist-info files; of a file sent whole, its first HEAD_KEPT
# bytes and the last ARCHIVE_KEPT - HEAD_KEPT.
ARCHIVE_KEPT = 16 * 1024 * 1024
HEAD_KEPT = 1024 * 1024
# The most files a wheel's directory may list (the biggest real wheels have some 20,000):
# zipfile makes an object of each.
MAX_ENTRIES = 100_000
# The most of a tar sdist read to find its PKG-INFO, and of a file sent whole (the biggest
# real distributions are a few GB).
SDIST_LIMIT = 8 * 1024 * 1024 * 1024
READS_AT_ONCE = 2
_READS = threading.BoundedSemaphore(READS_AT_ONCE)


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
    with _READS:
        return _requires_python(link, client)


def _requires_python(link: Link, client: Client) -> Optional[str]:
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
    lower = link.filename.lower()
    if lower.endswith((".whl", ".zip")):
        return _from_archive(_Remote(client, url), link.filename)
    return _remote_tar(client, url, link.filename)


def _field(metadata: bytes) -> Optional[str]:
    message = email.parser.HeaderParser().parsestr(metadata.decode("utf-8", "replace"))
    value = message.get("Requires-Python")
    return str(value).strip() if value is not None else None


# The end of a metadata file's headers: its first empty line (the parser reads no header
# past it, and one before it only where a line that is no header ends them sooner).
_EMPTY_LINE = re.compile(rb"(?:\r\n|\r(?!\n)|\n)(?:\r\n|\r|\n)")


def _headers(chunks: Iterable[bytes]) -> bytes:
    """The part of a metadata file, read as it comes, that holds all its headers: up to its
    first empty line; the rest (the description) is read to its end, within the reader's
    limit, and dropped."""
    held = bytearray()
    chunks = iter(chunks)
    for chunk in chunks:
        start = max(len(held) - 2, 0)  # an empty line may begin in the last chunk
        held += chunk
        found = _EMPTY_LINE.search(held, start)
        if found:
            del held[found.end() :]
            for _ in chunks:  # the rest: counted against the limit, not kept
                pass
            break
    return bytes(held)


def _member(archive: zipfile.ZipFile, name: str, filename: str) -> bytes:
    """An archive's member that holds metadata, at most METADATA_LIMIT bytes of it."""
    info = archive.getinfo(name)
    with archive.open(info) as member:
        data = member.read(METADATA_LIMIT + 1)
    if info.file_size > METADATA_LIMIT or len(data) > METADATA_LIMIT:
        raise MetadataError(_too_large(f"{filename}'s {name}", METADATA_LIMIT))
    return _headers([data])


def _too_large(what: str, limit: int, kind: str = "a metadata file") -> str:
    return f"{what} is larger than {size_text(limit)}, the most {kind} may be"


def _from_archive(file: "io.IOBase", filename: str) -> Optional[str]:
    try:
        if filename.endswith(".whl"):
            return _field(_wheel_metadata(file, filename))
        found = _sdist_metadata(file, filename)
        return _field(found) if found is not None else None
    except (zipfile.BadZipFile, tarfile.TarError, EOFError, OSError) as exc:
        raise MetadataError(f"{filename} is not an archive pip can read ({exc})") from None


def _zip(file: "io.IOBase", filename: str) -> zipfile.ZipFile:
    """The zip, where its directory lists at most MAX_ENTRIES files."""
    end_record = getattr(zipfile, "_EndRecData", None)
    if end_record is not None:
        found = end_record(file)
        if found and found[getattr(zipfile, "_ECD_ENTRIES_TOTAL", 4)] > MAX_ENTRIES:
            raise MetadataError(
                f"{filename} lists more than {MAX_ENTRIES:,} files, the most the lookup "
                "reads the directory of"
            )
    return zipfile.ZipFile(file)


def _wheel_metadata(file: "io.IOBase", filename: str) -> bytes:
    with _zip(file, filename) as archive:
        found = [n for n in archive.namelist() if _top_level(n, ".dist-info/METADATA")]
        if len(found) != 1:
            # pip refuses such a wheel too.
            raise MetadataError(f"the wheel has {len(found)} .dist-info/METADATA files, not one")
        return _member(archive, found[0], filename)


def _sdist_metadata(file: "io.IOBase", filename: str) -> Optional[bytes]:
    """The sdist's top-level PKG-INFO; None where it has none."""
    if filename.lower().endswith(".zip"):
        with _zip(file, filename) as archive:
            names = [n for n in archive.namelist() if _top_level(n, "/PKG-INFO")]
            return _member(archive, names[0], filename) if names else None
    with tarfile.open(fileobj=file, mode="r:*") as archive:  # type: ignore[call-overload]
        return _tar_metadata(archive, filename)


def _tar_metadata(archive: tarfile.TarFile, filename: str) -> Optional[bytes]:
    """The top-level PKG-INFO of a tar, its members read one after the other (and
    forgotten: tarfile would keep an object of each); None where it has none."""
    while True:
        member = archive.next()
        if member is None:
            return None
        del archive.members[:]
        if archive.offset > SDIST_LIMIT:
            raise MetadataError(_too_large(filename, SDIST_LIMIT, "a source distribution"))
        if member.isfile() and _top_level(member.name, "/PKG-INFO"):
            if member.size > METADATA_LIMIT:
                raise MetadataError(_too_large(f"{filename}'s {member.name}", METADATA_LIMIT))
            extracted = archive.extractfile(member)
            return _headers([extracted.read()]) if extracted is not None else None


def _top_level(name: str, suffix: str) -> bool:
    """Whether an archive member is `DIRECTORY` + `suffix` of a directory at the top."""
    return name.count("/") == 1 and name.endswith(suffix)


def _served_metadata(client: Client, url: str, path: Optional[str]) -> Optional[bytes]:
    if path is not None:
        try:
            with open(path + ".metadata", "rb") as local:
                return _headers(file_chunks(local, path + ".metadata", METADATA_LIMIT,
                                            "a metadata file"))  # fmt: skip
        except FileNotFoundError:
            return None
        except TooLarge as exc:
            raise MetadataError(str(exc)) from None
    try:
        with client.open(url, "*/*") as answer:
            if answer.status != 200:
                return None
            return _headers(answer.chunks(METADATA_LIMIT, "a metadata file"))
    except FetchError as exc:
        raise MetadataError(str(exc)) from None


def _remote_tar(client: Client, url: str, filename: str) -> Optional[str]:
    """A tar sdist on a server, unpacked as it comes, up to its PKG-INFO."""
    try:
        with client.open(url, "*/*") as answer:
            _check_status(answer.status)
            stream = _Stream(answer.chunks(SDIST_LIMIT, "a source distribution"))
            try:
                with tarfile.open(fileobj=stream, mode="r|*") as archive:  # type: ignore[call-overload]
                    found = _tar_metadata(archive, filename)
            except (tarfile.TarError, EOFError, zipfile.BadZipFile) as exc:
                raise MetadataError(f"{filename} is not an archive pip can read ({exc})") from None
    except FetchError as exc:
        raise MetadataError(str(exc)) from None
    return _field(found) if found is not None else None


class _Stream(io.RawIOBase):
    """A body as a file that is read once, from its start to its end."""

    def __init__(self, chunks: Iterator[bytes]) -> None:
        super().__init__()
        self.chunks, self.held = chunks, b""

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: "bytearray") -> int:  # type: ignore[override]
        if not self.held:
            self.held = next(self.chunks, b"")
        size = min(len(buffer), len(self.held))
        buffer[:size] = self.held[:size]
        self.held = self.held[size:]
        return size


def _check_status(status: int) -> None:
    if status in REFUSED_STATUSES:
        raise Refused(f"HTTP status {status}")
    if status not in (200, 206):
        raise MetadataError(f"HTTP status {status}")


class _Part:
    """The bytes one answer brought: from `first`, of a file of `size` bytes."""

    __slots__ = ("body", "first", "size")

    def __init__(self, body: bytes, first: int, size: int) -> None:
        self.body, self.first, self.size = body, first, size


def _content_range(content_range: str) -> "tuple[int, int]":
    """The first byte and the size a Content-Range says ("bytes FIRST-LAST/SIZE")."""
    try:
        span, _, size = content_range.split(" ", 1)[1].partition("/")
        return int(span.split("-", 1)[0]), int(size)
    except (IndexError, ValueError):
        raise MetadataError(
            f"the answer's Content-Range {content_range!r} does not parse"
        ) from None


class _Remote(io.RawIOBase):
    """A file on a server, read by ranges: its tail first, any other part as it is read;
    of a server that sends it only whole, its head and its tail (`whole`)."""

    def __init__(self, client: Client, url: str) -> None:
        super().__init__()
        self.client, self.url = client, url
        self.parts: List[_Part] = []
        self.kept = 0  # bytes in `parts`
        self.whole = False
        self.size = 0
        self._get(f"-{TAIL_BYTES}", TAIL_BYTES)
        self.position = 0

    def _get(self, byte_range: str, length: int) -> None:
        """A GET of the bytes `byte_range` says ("-N": the last N), `length` of them, its
        part added to `parts`; a whole file instead, its head and tail."""
        try:
            with self.client.open(self.url, "*/*", {"Range": "bytes=" + byte_range}) as answer:
                _check_status(answer.status)
                if answer.status == 206 and answer.content_range:
                    first, size = _content_range(answer.content_range)
                    body = answer.read(length, "a part of a file asked for")
                    self._keep(_Part(body, first, size))
                elif answer.status == 206:
                    raise MetadataError(
                        "the server answered part of the file without saying which"
                    )
                else:
                    self._whole(answer.chunks(SDIST_LIMIT, "a file the lookup reads"))
        except FetchError as exc:
            raise MetadataError(str(exc)) from None

    def _keep(self, part: _Part) -> None:
        self.kept += len(part.body)
        if self.kept > ARCHIVE_KEPT:
            raise MetadataError(
                f"reading the metadata of {self.url} takes more than "
                f"{size_text(ARCHIVE_KEPT)} of it, the most the lookup keeps"
            )
        self.parts.append(part)
        self.size = part.size

    def _whole(self, chunks: Iterator[bytes]) -> None:
        """The whole file as it comes: its first HEAD_KEPT bytes and its last bytes kept."""
        head = bytearray()
        tail: List[bytes] = []
        in_tail = 0
        size = 0
        keep_tail = ARCHIVE_KEPT - HEAD_KEPT
        for chunk in chunks:
            size += len(chunk)
            if len(head) < HEAD_KEPT:
                room = HEAD_KEPT - len(head)
                head += chunk[:room]
                chunk = chunk[room:]
            if chunk:
                tail.append(chunk)
                in_tail += len(chunk)
                while in_tail - len(tail[0]) >= keep_tail:
                    in_tail -= len(tail.pop(0))
        tail_bytes = b"".join(tail)[-keep_tail:] if tail else b""
        self.parts, self.kept, self.whole = [], 0, True
        if len(head) + len(tail_bytes) == size:  # all of it: one part
            self._keep(_Part(bytes(head) + tail_bytes, 0, size))
        else:
            self._keep(_Part(bytes(head), 0, size))
            self._keep(_Part(tail_bytes, size - len(tail_bytes), size))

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

    def read(self, size: Optional[int] = -1) -> bytes:  # type: ignore[override]
        # Never a buffer of what a (hostile) zip says it needs: only what the file holds.
        end = self.size if size is None or size < 0 else min(self.position + size, self.size)
        if end <= self.position:
            return b""
        data = self._span(self.position, end)
        self.position += len(data)
        return data

    def readinto(self, buffer: "bytearray") -> int:  # type: ignore[override]
        data = self.read(len(buffer))
        buffer[: len(data)] = data
        return len(data)

    def _span(self, start: int, end: int) -> bytes:
        for part in self.parts:
            if part.first <= start and end <= part.first + len(part.body):
                return part.body[start - part.first : end - part.first]
        if self.whole:
            raise MetadataError(
                f"the server sends {self.url} only whole, and its metadata lies outside the "
                f"first {size_text(HEAD_KEPT)} and the last "
                f"{size_text(ARCHIVE_KEPT - HEAD_KEPT)} of it, all the lookup keeps"
            )
        if end - start > ARCHIVE_KEPT:
            raise MetadataError(
                f"reading the metadata of {self.url} takes more than "
                f"{size_text(ARCHIVE_KEPT)} of it, the most the lookup keeps"
            )
        last = min(self.size, max(end, start + TAIL_BYTES)) - 1
        count = len(self.parts)
        self._get(f"{start}-{last}", last - start + 1)
        if self.whole:
            return self._span(start, end)
        part = self.parts[count]
        if part.first > start or part.first + len(part.body) < end:
            raise MetadataError(f"the server answered other bytes than {start}-{last}")
        return part.body[start - part.first : end - part.first]
