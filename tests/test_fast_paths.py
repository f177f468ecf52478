"""The classification and the inventory have fast paths for exact str, list and dict; any
other object must see exactly the calls the plain Python makes. Each case runs the module
and the Python the module is written from (tests/outline.py) on one fake host, with
objects that record what is done to them, and compares the two."""

import importlib.util
import json
import logging
from pathlib import Path

import pytest
from conftest import _EventHandler, namespace

OUTLINE = Path(__file__).resolve().parent / "outline.py"


@pytest.fixture
def pairs(load, host):
    """(command, its module) for the compiled module and for the Python, both logging to
    `host.events`."""
    compiled = load()
    spec = importlib.util.spec_from_file_location("outline_under_test", OUTLINE)
    outline = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(outline)
    logger = logging.getLogger(outline.__name__)
    handler = _EventHandler(host)
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    made = [(m.VersionUpdateCommand(), m) for m in (compiled, outline)]
    host.events.clear()
    yield made
    logger.removeHandler(handler)


@pytest.fixture
def commands(pairs):
    return [command for command, _ in pairs]


def recording(log):
    """A str subclass and a list subclass whose every operation the test can see."""

    class Name(str):
        def __eq__(self, other):
            log.append(("eq", str(self), str(other)))
            return str.__eq__(self, other)

        def __hash__(self):
            log.append(("hash", str(self)))
            return str.__hash__(self)

        def __add__(self, other):
            log.append(("add", str(self), other))
            return Name(str.__add__(self, other))

        def startswith(self, prefix, *rest):
            log.append(("startswith", str(self), str(prefix)))
            return str.startswith(self, prefix, *rest)

    class Names(list):
        def __add__(self, other):
            log.append(("list+", len(self), len(other)))
            return Names(list.__add__(self, other))

        def __contains__(self, item):
            log.append(("in", str(item)))
            return list.__contains__(self, item)

        def __iter__(self):
            log.append(("iter", len(self)))
            return list.__iter__(self)

    return Name, Names


def recording_record(log):
    class Record(dict):
        def __getitem__(self, key):
            log.append(("record[]", key))
            return dict.__getitem__(self, key)

    return Record


def counting_reads(base, reads):
    class Counting(base):
        @property
        def OPTIONAL_PACKAGES(self):
            reads.append("optional")
            return ["quarn.alpha"]

    return Counting


def outcome(call):
    try:
        return ("returned", call())
    except Exception as exc:  # the two must fail alike
        return ("raised", type(exc), str(exc))


CATALOGUES = {
    "exact": lambda Name, Names: (["quarn", "quarn.core"], ["quarn.alpha"], ["quarn"]),
    "named elements": lambda Name, Names: ([Name("quarn"), "quarn.core"], ["x"], ["quarn"]),
    "list subclass": lambda Name, Names: (Names(["quarn"]), Names(["quarn.alpha"]), ["quarn"]),
    "tuple": lambda Name, Names: (("quarn",), ["quarn.alpha"], ["quarn"]),
    "not text": lambda Name, Names: (["quarn", 5], ["quarn.alpha"], ["quarn"]),
    "wide text": lambda Name, Names: (["quärn", "中文", "𝔮x"], [], ["quarn"]),
    "empty": lambda Name, Names: ([], [], []),
}
PACKAGES = ["quarn", "quarn.", "quarn.core", "quarn.contrib.x", "quarnx", "Quarn", "quar",
            "quarn.中", "quärn", "quärn.a", "中文", "中文.x", "𝔮x", "𝔮x.y", "x", "", 5, None]  # fmt: skip


@pytest.mark.parametrize("catalogue", list(CATALOGUES))
@pytest.mark.parametrize("subclassed", [False, True])
@pytest.mark.parametrize("pkg", PACKAGES)
def test_classification_matches_the_python(commands, catalogue, subclassed, pkg):
    seen = []
    for command in commands:
        log = []
        Name, Names = recording(log)
        lists = CATALOGUES[catalogue](Name, Names)
        command.REQUIRED_PACKAGES, command.OPTIONAL_PACKAGES, command.EXTERNAL_PACKAGES = lists
        name = Name(pkg) if subclassed and isinstance(pkg, str) else pkg
        seen.append((outcome(lambda c=command, n=name: c._is_quarn_package(n)), log))
    assert seen[0] == seen[1]


def test_catalogue_reads_match_the_python(commands):
    seen = []
    for command in commands:
        reads = []
        command.__class__ = counting_reads(type(command), reads)
        seen.append([command._is_quarn_package(p) for p in ("quarn.alpha", "quarn.x", "y")])
        seen.append(reads)
    assert seen[:2] == seen[2:]
    assert seen[1] == ["optional"] * 5


@pytest.mark.parametrize(
    "shape",
    ["exact", "list subclass", "dict subclass", "named keys", "not text keys", "duplicate"],
)
def test_the_inventory_matches_the_python(pairs, host, monkeypatch, shape):
    """Up to the question, answered no: what the host saw and what was done to the
    listing's objects."""
    listing = [{"name": "quarn", "version": "1"}, {"name": "dist", "version": "2"},
               {"name": "quarn.alpha", "version": "3"}, {"name": "quarn", "version": "4"}]  # fmt: skip
    host.answer = False
    seen = []
    for command, module in pairs:
        log = []
        Name, Names = recording(log)

        Record = recording_record(log)

        def parsed(text, Name=Name, Names=Names, Record=Record):
            records = json.loads(text)
            if shape == "duplicate":
                return records
            if shape == "list subclass":
                return Names(records)
            if shape == "dict subclass":
                return [Record(r) for r in records]
            if shape == "named keys":
                return [dict(r, name=Name(r["name"])) for r in records]
            return [dict(r, name=i) for i, r in enumerate(records)]

        host.listing = listing if shape != "duplicate" else listing + listing[:1]
        monkeypatch.setattr(module, "json", type("J", (), {"loads": staticmethod(parsed)}))
        host.events.clear()
        try:
            command.run(namespace("latest", yes=False))
            result = None
        except (SystemExit, Exception) as exc:
            result = (type(exc), str(exc))
        # As text: comparing the recording names would record more.
        seen.append((result, repr(host.events), repr(log)))
    assert seen[0] == seen[1]


def reading(base, log, how):
    """`base` with its classification looked up in a way the test can see; or as it is."""
    if how in ("plain", "instance"):
        return base
    if how == "property":
        return counting_reads(base, log)
    if how == "property over the instance's":

        class Shadowing(base):
            @property
            def REQUIRED_PACKAGES(self):  # a data descriptor: before the instance's own
                log.append("required")
                return ["quarn"]

        return Shadowing
    if how == "class lookup":

        class Looking(base):
            def __getattribute__(self, name):
                if name.endswith("_PACKAGES") or name == "_is_quarn_package":
                    log.append(name)
                return super().__getattribute__(name)

        return Looking

    class Overriding(base):
        def _is_quarn_package(self, pkg):
            log.append(("asked", pkg))
            return super()._is_quarn_package(pkg)

    return Overriding


@pytest.mark.parametrize(
    "how",
    ["plain", "property", "property over the instance's", "class lookup", "override", "instance"],
)
def test_the_inventory_looks_the_classification_up_as_the_python(pairs, host, how):
    """Once for a whole listing only where no lookup can be seen; else at every name."""
    host.listing = [{"name": n, "version": "1"} for n in ("quarn", "dist", "quarn.alpha", "x")]
    host.answer = False
    seen = []
    for command, _ in pairs:
        log = []
        command.__class__ = reading(type(command), log, how)
        if how == "instance":
            method = command._is_quarn_package
            command._is_quarn_package = lambda pkg, m=method, log=log: log.append(pkg) or m(pkg)
        host.events.clear()
        with pytest.raises(SystemExit):  # the answer is no
            command.run(namespace("latest", yes=False))
        seen.append((repr(host.events), log))
    assert seen[0] == seen[1]
    assert bool(seen[0][1]) == (how != "plain")
