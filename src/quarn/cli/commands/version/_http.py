"""Reading index pages over HTTP(S) as pip's session reads them.

What pip's settings mean here: `cert` (under the CA bundle variables of the
environment, which pip's HTTP library lets win; the certificates trusted are those the
target's pip trusts, see `Client.context`), `client-cert`, `trusted-host` (no
certificate check for that host, and plain http allowed to it), `proxy` and the
`*_proxy`/`no_proxy` variables, `timeout` (for the connection and each read),
`retries` (connection failures, timeouts and the statuses pip retries, with pip's
back-off), credentials in the URL, in a configured index URL of the same host, in
netrc, and from a keyring after a 401. Plain http to a host that is neither local
nor trusted is refused, as pip ignores such an index.

Connections: at most MAX_PER_HOST to one server at a time (a request beyond them waits for
one to be free), kept open after an answer where the server allows it (HTTP/1.1) and used
again by the next request to the same server reached the same way (directly, through the
same proxy, with the same certificate check); `Client.close` closes them. A kept
connection that the server closed while it was idle is found when a request on it gets no
answer: that request is sent once more, on a new connection, as pip's HTTP library does.

Bodies: every answer is read as it comes, in chunks of CHUNK bytes, and never past the
limit its reader gives (`limit`, in bytes, with what the body is in words): a longer one
(announced by its Content-Length or found while it is read) is `TooLarge`, which names the
URL and the limit. `Client.open` hands the body to its reader as it comes (an index page is
parsed chunk by chunk, an sdist unpacked as it arrives), `Client.get` gathers a small one
whole. A body that ends before the length its answer announced, or the end of its last
chunk, is an error. The body of an answer that is not read (a redirect, a status pip
retries, a 401 before a keyring's credentials) is read up to DISCARD_LIMIT so that its
connection can carry the next request; a longer one closes its connection instead. A
failure while a body is read is not retried: pip's HTTP library retries no such failure
either (only the request and the wait for its answer).
"""

import base64
import http.client
import importlib.util
import io
import ipaddress
import netrc
import os
import socket
import ssl
import threading
import time
import urllib.parse
from typing import Callable, Dict, Iterator, List, Optional, Tuple

from quarn.cli import venv_config
from quarn.cli.pip_settings import Settings

# The statuses pip's session retries, as its newest releases do, whatever the target's pip:
# pip retries 502 only from 24.0 on, but a 502 is a gateway's passing failure, and what it
# answered the lookup says nothing about what pip's own request gets a moment later, so
# giving up at once would only stop a run that pip could well finish.
RETRY_STATUSES = (500, 502, 503, 520, 527)
# urllib3's back-off, as pip sets it: none before the first retry, then this factor times
# 2 ** (failures - 1) seconds (0.5 s, 1 s, 2 s...), at most BACKOFF_MAX.
BACKOFF_FACTOR = 0.25
BACKOFF_MAX = 120.0
MAX_REDIRECTS = 10
# At most this many connections to one server at a time. A small index (pypiserver on the
# standard library's server answers one request at a time and listens with a backlog of 5)
# drops the connections its backlog cannot hold, and each one dropped costs its client a
# second before the retransmit; four stay within such a backlog, and four kept-alive
# connections read the few dozen pages of a lookup about as fast as one for each page.
MAX_PER_HOST = 4
# What a request on a kept connection meets when the server closed it while it was idle.
_STALE = (ConnectionError, ssl.SSLEOFError, ssl.SSLZeroReturnError)
USER_AGENT = "quarn-version-index"
# How much of a body is read at a time.
CHUNK = 256 * 1024
# The most of an unread answer's body (a redirect's, an error's) read to keep its
# connection: such bodies are a few hundred bytes; a longer one costs a new connection.
DISCARD_LIMIT = 64 * 1024
# A keyring is imported by whichever page thread meets a 401 first; the others wait.
_KEYRING_LOCK = threading.Lock()


class FetchError(Exception):
    """A page could not be read; `str()` says why, without secrets."""


class TooLarge(FetchError):
    """A body longer than its reader's limit; `str()` names its URL (redacted) and the
    limit."""

    def __init__(self, url: str, limit: int, what: str) -> None:
        super().__init__(
            f"{redact(url)} is larger than {size_text(limit)}, the most {what} may be"
        )
        self.limit = limit


def file_chunks(file: "io.BufferedIOBase", name: str, limit: int, what: str) -> Iterator[bytes]:
    """A file of this machine read as a body is (`Body.chunks`): CHUNK bytes at a time,
    `TooLarge` past `limit`."""
    read = 0
    while True:
        data = file.read(CHUNK)
        if not data:
            return
        read += len(data)
        if read > limit:
            raise TooLarge(name, limit, what)
        yield data


def size_text(size: int) -> str:
    """A number of bytes for a message: 256 MiB, 64 KiB, 1,000 bytes."""
    for unit, name in ((1 << 30, "GiB"), (1 << 20, "MiB"), (1 << 10, "KiB")):
        if size >= unit and size % unit == 0:
            return f"{size // unit:,} {name}"
    return f"{size:,} bytes"


def redact(url: str) -> str:
    """The URL with its user name and password replaced by ***."""
    parts = urllib.parse.urlsplit(url)
    if "@" not in parts.netloc:
        return url
    return urllib.parse.urlunsplit(parts._replace(netloc="***@" + parts.netloc.rsplit("@", 1)[1]))


def strip_auth(url: str) -> Tuple[str, Optional[str], Optional[str]]:
    """The URL without user information, and the user name and password it held."""
    parts = urllib.parse.urlsplit(url)
    if "@" not in parts.netloc:
        return url, None, None
    userinfo, host = parts.netloc.rsplit("@", 1)
    user, sep, password = userinfo.partition(":")
    return (
        urllib.parse.urlunsplit(parts._replace(netloc=host)),
        urllib.parse.unquote(user),
        urllib.parse.unquote(password) if sep else None,
    )


def _is_local(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    return address.is_loopback


def _environment_proxies() -> Dict[str, str]:
    """The *_proxy variables as Python reads them: any spelling, the lower-case one winning."""
    found: Dict[str, str] = {}
    for name, value in os.environ.items():
        if value and name.lower().endswith("_proxy"):
            found[name[:-6].lower()] = value
    if "REQUEST_METHOD" in os.environ:
        found.pop("http", None)
    for name, value in os.environ.items():
        if name.endswith("_proxy"):
            if value:
                found[name[:-6].lower()] = value
            else:
                found.pop(name[:-6].lower(), None)
    return found


def _bypassed(host: str, port: Optional[int], no_proxy: str) -> bool:
    """Whether `no_proxy` excludes the host, as pip's HTTP library reads it."""
    entries = [e.strip() for e in no_proxy.replace(" ", "").split(",") if e.strip()]
    if "*" in entries:
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        address = None
    with_port = f"{host}:{port}" if port else host
    for entry in entries:
        if address is not None:
            try:
                if address in ipaddress.ip_network(entry, strict=False):
                    return True
            except ValueError:
                pass
            if entry == host:
                return True
            continue
        suffix = entry.lstrip(".")
        for name in (host, with_port):
            if name == suffix or name.endswith("." + suffix):
                return True
    return False


class Response:
    __slots__ = ("status", "content_type", "body", "url", "content_range")

    def __init__(
        self,
        status: int,
        content_type: str,
        body: bytes,
        url: str,
        content_range: Optional[str] = None,
    ) -> None:
        self.status = status
        self.content_type = content_type
        self.body = body
        self.url = url
        self.content_range = content_range  # of a 206 answer: "bytes FIRST-LAST/SIZE"


class Body:
    """An answer whose body is read as it comes: its status and headers, then `chunks`.
    Closed once read (or at `close`, which a `with` block calls): its connection goes back
    to its pool where the body was read to its end, and is closed otherwise."""

    def __init__(self, exchange: "_Exchange", url: str) -> None:
        self._exchange = exchange
        self.status = exchange.status
        self.content_type = exchange.headers["content-type"] or ""
        self.content_range = exchange.headers["content-range"]
        self.url = url

    def chunks(self, limit: int, what: str) -> Iterator[bytes]:
        """The body, CHUNK bytes at a time; `TooLarge` where it is longer than `limit`."""
        return self._exchange.chunks(self.url, limit, what)

    def read(self, limit: int, what: str) -> bytes:
        """The whole body, at most `limit` bytes of it."""
        return b"".join(self.chunks(limit, what))

    def close(self) -> None:
        """Ends the answer; a body not read to its end is read away where it is short."""
        self._exchange.discard()

    def __enter__(self) -> "Body":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class _Exchange:
    """One GET on a connection of a pool, from its answer's headers to the end of its body;
    it holds one of the pool's slots until `close`."""

    def __init__(
        self,
        pool: "_Pool",
        connection: http.client.HTTPConnection,
        generation: int,
        response: http.client.HTTPResponse,
        timeout: float,
    ) -> None:
        self.pool, self.connection, self.generation = pool, connection, generation
        self.response = response
        self.timeout = timeout
        self.status = response.status
        self.headers: Dict[str, Optional[str]] = {
            "content-type": response.headers.get_content_type(),
            "location": response.headers.get("Location"),
            "content-range": response.headers.get("Content-Range"),
        }
        self._closed = False
        self._started = False  # the body's reader has begun

    def chunks(self, url: str, limit: int, what: str) -> Iterator[bytes]:
        self._started = True
        response = self.response
        if response.length is not None and response.length > limit:
            raise TooLarge(url, limit, what)
        read = 0
        try:
            while True:
                try:
                    data = response.read(CHUNK)
                except socket.timeout:
                    raise FetchError(
                        f"{redact(url)} stopped coming: nothing within {self.timeout:g} s "
                        f"after {read:,} bytes"
                    ) from None
                except http.client.IncompleteRead:
                    raise FetchError(f"{redact(url)} ended early, after {read:,} bytes") from None
                except (OSError, http.client.HTTPException) as exc:
                    detail = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
                    raise FetchError(f"{redact(url)} stopped coming: {detail}") from None
                if not data:
                    if response.length:  # less than the Content-Length announced
                        raise FetchError(
                            f"{redact(url)} ended early, after {read:,} of "
                            f"{read + response.length:,} bytes"
                        )
                    return
                read += len(data)
                if read > limit:
                    raise TooLarge(url, limit, what)
                yield data
        finally:
            if response.isclosed():
                self.close()

    def discard(self) -> None:
        """Reads the body away, where nobody began to read it and it is short (up to
        DISCARD_LIMIT), and ends the exchange; a body its reader left (past its limit,
        or garbage) is not waited for."""
        try:
            length = self.response.length
            if not self._started and (length is None or length <= DISCARD_LIMIT):
                self.response.read(DISCARD_LIMIT + 1)
        except (OSError, http.client.HTTPException):
            pass  # the connection is closed below: a new one carries the next request
        self.close()

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        try:
            if not self.response.isclosed():
                # Part of the body is still on its way: the connection cannot carry the
                # next request. (An answer that ends its connection holds the socket
                # itself: it is closed first.)
                self.response.close()
                self.connection.close()
            self.pool.give_back(self.connection, self.generation)
        finally:
            self.pool.slots.release()


class _Pool:
    """The connections to one server, reached one way: at most MAX_PER_HOST in use at a
    time (`slots`), and the idle ones that the server keeps open."""

    def __init__(self, make: Callable[[], http.client.HTTPConnection]) -> None:
        self.make = make
        self.slots = threading.BoundedSemaphore(MAX_PER_HOST)
        self._lock = threading.Lock()
        self._idle: List[http.client.HTTPConnection] = []
        # Counted up by `close`: a connection taken before it is closed when it comes back.
        self._generation = 0

    def take(self) -> Tuple[http.client.HTTPConnection, int]:
        with self._lock:
            if self._idle:
                return self._idle.pop(), self._generation
            generation = self._generation
        return self.make(), generation

    def give_back(self, connection: http.client.HTTPConnection, generation: int) -> None:
        with self._lock:
            # No socket: the server said it closes the connection after this answer.
            if connection.sock is not None and generation == self._generation:
                self._idle.append(connection)
                return
        connection.close()

    def close(self) -> None:
        with self._lock:
            self._generation += 1
            idle, self._idle = self._idle, []
        for connection in idle:
            connection.close()


def _request(
    connection: http.client.HTTPConnection, path: str, headers: Dict[str, str]
) -> http.client.HTTPResponse:
    """One GET on the connection, up to its answer's headers."""
    connection.request("GET", path, headers=headers)
    return connection.getresponse()


class Client:
    """The HTTP side of pip's session for one environment's settings."""

    def __init__(self, settings: Settings, index_urls: List[str]) -> None:
        self.settings = settings
        self.index_urls = index_urls
        self._contexts: Dict[bool, ssl.SSLContext] = {}
        self._pools: Dict[Tuple[object, ...], _Pool] = {}
        self._pools_lock = threading.Lock()
        self.trusted: List[Tuple[str, Optional[int]]] = []
        for entry in settings.trusted_hosts:
            host, _, port = entry.partition(":")
            self.trusted.append((host.lower(), int(port) if port.isdigit() else None))

    # -- trust ---------------------------------------------------------------------------------

    def is_trusted(self, host: str, port: Optional[int]) -> bool:
        return any(h == host and (p is None or p == port) for h, p in self.trusted)

    def context(self, verify: bool) -> ssl.SSLContext:
        """The TLS context of a request: with `verify`, the certificates the target's pip
        trusts and no others (see PIP_RULES' "system-trust-store"): `cert` or the bundle
        variables, pip's own bundle where nothing else is named or beside the system's
        trust store, and the system's trust store where the target's pip reads it."""
        if verify not in self._contexts:
            settings = self.settings
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # no certificate loaded
            if verify:
                if settings.system_trust:
                    context.load_default_certs()
                if settings.pip_bundle():
                    certifi = _pip_certifi(settings.venv)
                    if certifi:
                        context.load_verify_locations(cafile=certifi)
                bundle = settings.ca_bundle()
                if bundle and os.path.isdir(bundle):
                    context.load_verify_locations(capath=bundle)
                elif bundle:
                    context.load_verify_locations(cafile=bundle)
            else:
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
            if settings.client_cert:
                context.load_cert_chain(settings.client_cert)
            self._contexts[verify] = context
        return self._contexts[verify]

    # -- credentials ---------------------------------------------------------------------------

    def _index_for(self, url: str) -> Optional[str]:
        """The configured index URL (with its credentials) that `url` lies under."""
        plain = url.rstrip("/") + "/"
        best: Optional[str] = None
        for index in self.index_urls + self.settings.find_links:
            bare = strip_auth(index)[0].rstrip("/") + "/"
            same_host = urllib.parse.urlsplit(bare).netloc == urllib.parse.urlsplit(plain).netloc
            if same_host and (best is None or plain.startswith(bare)):
                best = index
        return best

    def credentials(self, url: str) -> Tuple[Optional[str], Optional[str]]:
        """The user name and password pip would send first: the URL's own, a configured
        index URL's on the same host, then netrc's."""
        bare, user, password = strip_auth(url)
        if user is not None and password is not None:
            return user, password
        index = self._index_for(bare)
        if index:
            _, index_user, index_password = strip_auth(index)
            if index_user is not None:
                user, password = index_user, index_password
                if password is not None:
                    return user, password
        netrc_auth = _netrc_auth(urllib.parse.urlsplit(bare).hostname or "")
        if netrc_auth:
            return netrc_auth
        return user, password

    def keyring_credentials(self, url: str, user: Optional[str]) -> Optional[Tuple[str, str]]:
        """A keyring's answer after a 401, as pip asks it (index URL first, then host)."""
        provider = self.settings.keyring_provider
        if provider == "disabled":
            return None
        bare = strip_auth(url)[0]
        index = self._index_for(bare)
        services = []
        if index:
            services.append(strip_auth(index)[0].rstrip("/") + "/")
        services.append(urllib.parse.urlsplit(bare).netloc)
        if provider in ("auto", "import"):
            with _KEYRING_LOCK:
                try:
                    import keyring  # type: ignore[import-not-found]
                except ImportError:
                    keyring = None
            if keyring is not None:
                for service in services:
                    try:
                        if user is None and hasattr(keyring, "get_credential"):
                            found = keyring.get_credential(service, None)
                            if found is not None:
                                return found.username, found.password
                        elif user is not None:
                            password = keyring.get_password(service, user)
                            if password is not None:
                                return user, password
                    except Exception:  # a keyring backend that fails is no credential
                        continue
                return None
            if provider == "import":
                return None
        with _KEYRING_LOCK:  # only a keyring needs these; imported once, by one thread
            import shutil
            import subprocess
        command = shutil.which("keyring")
        if command is None or user is None:
            return None
        for service in services:
            try:
                result = subprocess.run(
                    [command, "get", service, user],
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    env=dict(os.environ, PYTHONIOENCODING="utf-8"),
                    timeout=60,
                )
            except (OSError, subprocess.SubprocessError):
                return None
            if result.returncode == 0:
                return user, result.stdout.decode("utf-8").strip("\n")
        return None

    # -- one request ---------------------------------------------------------------------------

    def _proxy_for(self, scheme: str, host: str, port: Optional[int]) -> Optional[str]:
        settings = self.settings
        if settings.trust_env:
            proxies = _environment_proxies()
            no_proxy = proxies.pop("no", "")
            if not (no_proxy and _bypassed(host, port, no_proxy)):
                for key in (f"{scheme}://{host}", scheme, f"all://{host}", "all"):
                    if proxies.get(key):
                        return proxies[key]
        return settings.proxy

    def _once(self, url: str, headers: Dict[str, str]) -> _Exchange:
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname or ""
        port = parts.port
        https = parts.scheme == "https"
        timeout = self.settings.timeout
        proxy = self._proxy_for(parts.scheme, host, port)
        path = parts.path or "/"
        if parts.query:
            path += "?" + parts.query
        send = dict(headers)
        # What a connection is made of is its pool's key: the same server reached the same
        # way (and, through a proxy's tunnel, to the same host) shares its connections.
        make: Callable[[], http.client.HTTPConnection]
        if proxy:
            if "://" not in proxy:
                proxy = "http://" + proxy
            proxy_url, proxy_user, proxy_password = strip_auth(proxy)
            proxy_parts = urllib.parse.urlsplit(proxy_url)
            proxy_headers: Dict[str, str] = {}
            if proxy_user is not None:
                proxy_headers["Proxy-Authorization"] = _basic(proxy_user, proxy_password or "")
            proxy_host = proxy_parts.hostname or ""
            proxy_port = proxy_parts.port or 80
            if https:
                verify = not self.is_trusted(host, port)
                key: Tuple[object, ...] = ("tunnel", proxy_host, proxy_port, host, port, verify,
                                           tuple(proxy_headers.items()))  # fmt: skip

                def make() -> http.client.HTTPConnection:
                    tunnel = http.client.HTTPSConnection(
                        proxy_host, proxy_port, timeout=timeout, context=self.context(verify)
                    )
                    tunnel.set_tunnel(host, port or 443, headers=proxy_headers)
                    return tunnel

            else:
                key = ("proxy", proxy_host, proxy_port)
                send.update(proxy_headers)
                path = urllib.parse.urlunsplit(parts._replace(fragment=""))

                def make() -> http.client.HTTPConnection:
                    return http.client.HTTPConnection(proxy_host, proxy_port, timeout=timeout)

        elif https:
            verify = not self.is_trusted(host, port)
            key = ("https", host, port, verify)

            def make() -> http.client.HTTPConnection:
                return http.client.HTTPSConnection(
                    host, port or 443, timeout=timeout, context=self.context(verify)
                )

        else:
            key = ("http", host, port)

            def make() -> http.client.HTTPConnection:
                return http.client.HTTPConnection(host, port or 80, timeout=timeout)

        pool = self._pool(key, make)
        # The slot is the exchange's until its body is read or dropped (`_Exchange.close`).
        pool.slots.acquire()
        try:
            connection, generation = pool.take()
            kept = connection.sock is not None
            try:
                try:
                    response = _request(connection, path, send)
                except _STALE:
                    if not kept:
                        raise
                    # Closed by the server while it was idle: once more, on a new connection
                    # (a closed HTTPConnection opens one at its next request).
                    connection.close()
                    response = _request(connection, path, send)
            except BaseException:
                connection.close()
                raise
        except BaseException:
            pool.slots.release()
            raise
        return _Exchange(pool, connection, generation, response, timeout)

    def _pool(
        self, key: Tuple[object, ...], make: Callable[[], http.client.HTTPConnection]
    ) -> _Pool:
        with self._pools_lock:
            pool = self._pools.get(key)
            if pool is None:
                pool = self._pools[key] = _Pool(make)
            return pool

    def close(self) -> None:
        """Closes the idle connections, and each one in use once its request ends; a later
        request opens new ones."""
        with self._pools_lock:
            pools = list(self._pools.values())
        for pool in pools:
            pool.close()

    def _with_retries(self, url: str, headers: Dict[str, str]) -> _Exchange:
        retries = max(self.settings.retries, 0)
        failures = 0
        while True:
            try:
                answer = self._once(url, headers)
                if answer.status not in RETRY_STATUSES or failures >= retries:
                    return answer
                answer.discard()
                reason: str = f"HTTP status {answer.status}"
            except ssl.SSLCertVerificationError as exc:
                raise FetchError(
                    f"the certificate is not trusted ({exc.verify_message})"
                ) from None
            except ssl.SSLError as exc:
                if failures >= retries:
                    raise FetchError(f"TLS failed ({exc.reason or exc})") from None
                reason = str(exc)
            except socket.timeout:
                if failures >= retries:
                    raise FetchError(
                        f"no answer within {self.settings.timeout:g} s"
                        + (f" (tried {retries + 1} times)" if retries else "")
                    ) from None
                reason = "timed out"
            except (OSError, http.client.HTTPException) as exc:
                if failures >= retries:
                    detail = getattr(exc, "strerror", None) or str(exc) or type(exc).__name__
                    raise FetchError(detail) from None
                reason = str(exc)
            failures += 1
            del reason
            if failures > 1:
                time.sleep(min(BACKOFF_FACTOR * (2 ** (failures - 1)), BACKOFF_MAX))

    def get(
        self,
        url: str,
        accept: str,
        extra: Optional[Dict[str, str]] = None,
        limit: int = DISCARD_LIMIT,
        what: str = "an answer",
    ) -> Response:
        """The answer to a GET of `url` (see `open`), its body read whole: `TooLarge` where
        it is longer than `limit` bytes."""
        with self.open(url, accept, extra) as answer:
            body = answer.read(limit, what)
            return Response(answer.status, answer.content_type, body, answer.url,
                            answer.content_range)  # fmt: skip

    def open(self, url: str, accept: str, extra: Optional[Dict[str, str]] = None) -> Body:
        """The answer to a GET of `url`, redirects followed, credentials as pip sends them,
        its body still to be read (and the answer closed: `with`); `extra` adds headers (a
        Range)."""
        for _ in range(MAX_REDIRECTS + 1):
            bare = strip_auth(url)[0]
            parts = urllib.parse.urlsplit(bare)
            host = parts.hostname or ""
            if parts.scheme == "http" and not (
                _is_local(host) or self.is_trusted(host, parts.port)
            ):
                raise FetchError(
                    f"plain http to {host} is not trusted (pip ignores it unless "
                    f"trusted-host names {host})"
                )
            headers = {"Accept": accept, "User-Agent": USER_AGENT, "Accept-Encoding": "identity"}
            headers.update(extra or {})
            user, password = self.credentials(url)
            if user is not None and password is not None:
                headers["Authorization"] = _basic(user, password)
            answer = self._with_retries(bare, headers)
            if answer.status == 401:
                # Its body is nobody's: read away before a keyring is asked, which may take
                # a while, so that the connection serves other requests meanwhile.
                answer.discard()
                found = self.keyring_credentials(url, user)
                if found is not None:
                    headers["Authorization"] = _basic(*found)
                    answer = self._with_retries(bare, headers)
            location = answer.headers["location"]
            if answer.status in (301, 302, 303, 307, 308) and location:
                answer.discard()
                url = urllib.parse.urljoin(bare, location)
                continue
            return Body(answer, bare)
        raise FetchError("too many redirects")


def _basic(user: str, password: str) -> str:
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def _netrc_auth(host: str) -> Optional[Tuple[str, str]]:
    """The login and password netrc holds for the host (NETRC, else ~/.netrc, ~/_netrc)."""
    paths = [os.environ["NETRC"]] if os.environ.get("NETRC") else ["~/.netrc", "~/_netrc"]
    for candidate in paths:
        path = os.path.expanduser(candidate)
        if not os.path.exists(path):
            continue
        try:
            found = netrc.netrc(path).authenticators(host)
        except (netrc.NetrcParseError, OSError):
            return None
        if found:
            login = found[0] or found[1] or ""
            return login, found[2] or ""
        return None
    return None


def _pip_certifi(venv: Optional[str]) -> Optional[str]:
    """The CA bundle that ships with the target's pip (else with this interpreter's)."""
    directories = venv_config.site_packages(venv) if venv else []
    try:
        pip_module = importlib.util.find_spec("pip")
    except (ImportError, ValueError):
        pip_module = None
    if pip_module is not None and pip_module.submodule_search_locations:
        directories += [os.path.dirname(p) for p in pip_module.submodule_search_locations]
    for directory in directories:
        path = os.path.join(directory, "pip", "_vendor", "certifi", "cacert.pem")
        if os.path.exists(path):
            return path
    return None
