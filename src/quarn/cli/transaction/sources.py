"""Which requirements of an update only a source distribution satisfies, and their builds.

Before the question pip fetches wheels only (`--only-binary :all:`), so that nothing it
fetches runs code from the index: not with `--dry-run`, not before a "no". A requirement
for which the installation would take a source distribution (an sdist alone is published,
or a newer release is, or the user's `no-binary` says so) is named in the plan, and pip
builds it only after the yes, still before the removal; pip then fetches every pin again,
wheels only, the built ones among them, and the plan is made again from that.

Which file the installation takes for a requirement is the version index's answer
(`check_available.files_taken`): it reads the locations and the settings that the
installation reads. It is asked for every pin before the fetch, for the requirement that
pip's wheels-only fetch names when it finds nothing for it, and for every dependency that
the fetch brought and the installation adds or replaces. What a source distribution needs
is known only once it is built: while one is unbuilt, a dependency only it leads to is
not fetched (the fetch takes the pins alone), and the plan says so.

A direct reference that is no wheel (`name @ URL`, a path) is built by pip whatever the
fetch asks: it is never fetched, and the plan names it as a source distribution too.
"""

from __future__ import annotations

import os
import re
from typing import Any, Callable, Dict, Iterable, NamedTuple, Optional, Sequence

from packaging.requirements import InvalidRequirement, Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name

SOURCE_LINE = "%s is a source distribution: pip builds it, which runs code from the index"
UNKNOWN_NEEDS = (
    "What a source distribution needs is known once pip has built it, after the question "
    "and before anything is removed; anything more it needs is then shown and asked again."
)
# pip's last words when nothing it may take satisfies a requirement (pip 20.3 to 26 alike).
_NOTHING_FOR = re.compile(r"No matching distribution found for (\S.*?)\s*$", re.MULTILINE)


class Source(NamedTuple):
    """A requirement only a source distribution satisfies, as the update builds it."""

    key: str  # the canonical name ("" for a direct reference without one)
    shown: str  # "quarn.beta 22.1.0", or the requirement as given
    build: str  # what pip builds: "quarn.beta==22.1.0", or the requirement as given
    version: str | None  # None for a direct reference


# For each requirement text, the file the installation takes: None, or (version, sdist).
Lookup = Callable[[Sequence[str], Optional[str]], Dict[str, Any]]


def _index_lookup(requirements: Sequence[str], venv: str | None) -> dict[str, Any]:
    from quarn.cli.commands.version.check_available import files_taken

    return files_taken(requirements, venv)


def _direct(text: str) -> bool:
    """Whether pip builds the requirement whatever the fetch asks: a path, or a URL that
    is no wheel."""
    try:
        requirement = Requirement(text)
    except InvalidRequirement:
        return True
    url = requirement.url
    return bool(url) and not url.split("#", 1)[0].split("?", 1)[0].endswith(".whl")


class Sources:
    """The source distributions of one update: found before the question, built after it.

    `requirements` are what the installation installs (the pins, then the caller's own);
    `fetched` is the directory pip fetches them into, `built` the one it builds into."""

    def __init__(
        self,
        venv: str | None,
        requirements: Iterable[str],
        fetched: str,
        lookup: Lookup | None = None,
    ) -> None:
        self.venv = venv
        self.fetched = fetched
        self.built = os.path.join(fetched, "built")
        self._lookup = lookup or _index_lookup
        self.requirements = list(requirements)
        self.found: dict[str, Source] = {}  # by `build`, in the order found
        self._shown: set = set()  # the `build` of each source the plan has shown
        self._done: set = set()  # the `build` of each source pip has built
        self.pins_alone = False  # whether the fetch leaves the dependencies out
        keyed = [text for text in self.requirements if not _direct(text)]
        for text in self.requirements:
            if text not in keyed:
                self._add(Source("", text, text, None))
        self._learn(keyed)

    # -- what is learnt

    def _add(self, source: Source) -> bool:
        if source.build in self.found:
            return False
        self.found[source.build] = source
        return True

    def _learn(self, requirements: Sequence[str]) -> list[Source]:
        """The requirements whose file the installation takes is an sdist, added."""
        if not requirements:
            return []
        taken = self._lookup(list(requirements), self.venv)
        added = []
        for text in requirements:
            file = taken.get(text)
            if file is None or not file[1]:
                continue
            name = Requirement(text).name
            source = Source(canonicalize_name(name), f"{name} {file[0]}", f"{name}=={file[0]}",
                            file[0])  # fmt: skip
            if self._add(source):
                added.append(source)
        return added

    def _unbuilt(self, key: str) -> bool:
        return any(s.key == key and s.build not in self._done for s in self.found.values())

    def learn(self, error: BaseException) -> bool:
        """From pip's failed wheels-only fetch: whether it is one the fetch can do without
        (a requirement only a source distribution satisfies, unbuilt), after which it
        fetches again; False leaves the failure to stop the run."""
        text = getattr(error, "stderr_tail", None) or str(error)
        names = _NOTHING_FOR.findall(text)
        if not names:
            return False
        try:
            requirement = Requirement(names[-1])
        except InvalidRequirement:
            return False
        key = canonicalize_name(requirement.name)
        learnt = False
        if not self._unbuilt(key):
            try:
                learnt = bool(self._learn([names[-1]]))
            except Exception:  # the index cannot say: pip's own failure is the one to see
                return False
            if not learnt:
                return False
        pins = {canonicalize_name(name) for name in self._names(self.requirements, direct=False)}
        if learnt and key in pins:
            return True  # a requirement of the update's own: the fetch leaves it out now
        if self.pins_alone:
            return False
        self.pins_alone = True  # needed by another: only the builds say what leads to it
        return True

    def check(self, needs: Iterable[tuple]) -> None:
        """After a fetch: each dependency the installation adds or replaces, (its name,
        the version fetched or None, its requirements), for which the installation would
        take an sdist instead (a newer release, or `no-binary`)."""
        asked = []
        for name, _version, requirements in needs:
            if self._unbuilt(canonicalize_name(name)):
                continue
            specifier = SpecifierSet()
            for requirement in requirements:
                if requirement.url:
                    break
                specifier &= requirement.specifier
            else:
                asked.append(f"{name}{specifier}")
        self._learn(asked)

    # -- the fetch, the builds

    def _names(self, requirements: Iterable[str], direct: bool = True) -> list[str]:
        return [Requirement(text).name for text in requirements if direct or not _direct(text)]

    def _fetchable(self) -> list[str]:
        """What the fetch takes: every requirement but the direct references, and, before
        they are built, the ones only an sdist satisfies."""
        unbuilt = {s.key for s in self.found.values() if s.build not in self._done and s.key}
        return [
            text
            for text in self.requirements
            if not _direct(text) and canonicalize_name(Requirement(text).name) not in unbuilt
        ]

    def next_fetch(self) -> list[str] | None:
        """The requirements pip fetches now, wheels only, into an emptied `fetched`; None
        when nothing is left to fetch before the builds (every requirement is one)."""
        for entry in os.listdir(self.fetched) if os.path.isdir(self.fetched) else ():
            path = os.path.join(self.fetched, entry)
            if os.path.isfile(path) or os.path.islink(path):
                os.unlink(path)  # what an earlier fetch brought: the plan reads this one's
        wanted = self._fetchable()
        if not wanted and self.found:
            return None
        return wanted

    def fetch_options(self) -> list[str]:
        """pip's options of the fetch beyond wheels only: the pins alone while an unbuilt
        source distribution leads to what they need, the built wheels once there are."""
        options = ["--no-deps"] if self.pins_alone and self.unbuilt() else []
        return options + self.install_options()

    def install_options(self) -> list[str]:
        """pip's options of the installation: the built wheels, so that it installs those
        pip built after the yes and was checked, and does not build them again."""
        return ["--find-links", self.built] if self._done else []

    def unbuilt(self) -> list[Source]:
        return [s for s in self.found.values() if s.build not in self._done]

    def take_builds(self) -> list[str]:
        """What pip builds now (after the yes): each source distribution not built yet;
        those are then taken as built (a build that fails ends the run)."""
        builds = [s.build for s in self.unbuilt()]
        self._done.update(builds)
        self.pins_alone = False  # the next fetch takes everything, the built wheels among it
        if builds:
            os.makedirs(self.built, mode=0o700, exist_ok=True)  # in the fetch directory
        return builds

    # -- what the plan says

    def plan_lines(self) -> list[str]:
        """One line for each source distribution not shown yet, then, while one is unbuilt,
        that what it needs is not known yet; each said once."""
        lines = []
        for source in self.found.values():
            if source.build not in self._shown and source.build not in self._done:
                self._shown.add(source.build)
                lines.append(SOURCE_LINE % source.shown)
        if lines:
            lines.append(UNKNOWN_NEEDS)
        return lines
