"""pip's settings for one environment, read as that environment's pip reads them.

Sources, the lowest priority first: the global files, the user's files, the
environment's own `pip.conf`, the file named by `PIP_CONFIG_FILE`, then the `PIP_*`
variables; in every file `[install]` wins over `[global]`. An option may be spelt by any
of its pip names (`timeout` and `default-timeout`, `index-url` and `pypi-url`). An empty
value sets nothing, as pip drops it.

Also here: what the target environment's interpreter is (its version and ABI from
`pyvenv.cfg` and the name of `bin/python`, not by running it), which pip it has, and the
table of pip's rules that changed between its releases (`PIP_RULES`).
"""

import configparser
import glob
import os
import re
import sys
from typing import Dict, Iterator, List, NamedTuple, Optional, Set, Tuple

from packaging.version import InvalidVersion, Version

from quarn.cli import venv_config

# pip's option names (as spelt in files and PIP_* variables) to the setting they set.
_ALIASES = {
    "index-url": "index-url",
    "pypi-url": "index-url",
    "i": "index-url",
    "extra-index-url": "extra-index-url",
    "find-links": "find-links",
    "f": "find-links",
    "no-index": "no-index",
    "cert": "cert",
    "client-cert": "client-cert",
    "trusted-host": "trusted-host",
    "proxy": "proxy",
    "timeout": "timeout",
    "default-timeout": "timeout",
    "retries": "retries",
    "keyring-provider": "keyring-provider",
    "no-input": "no-input",
    # Which files of a project pip may take, and which versions.
    "only-binary": "only-binary",
    "no-binary": "no-binary",
    "prefer-binary": "prefer-binary",
    "constraint": "constraint",
    "ignore-requires-python": "ignore-requires-python",
    "use-deprecated": "use-deprecated",
}
_TRUE = ("y", "yes", "t", "true", "on", "1")
_FALSE = ("n", "no", "f", "false", "off", "0")


class SettingsError(ValueError):
    """A setting pip would refuse too (pip stops with an error for the same value)."""


def config_files(venv: Optional[str]) -> List[str]:
    """pip's configuration files, the lowest priority first."""
    env_file = os.environ.get("PIP_CONFIG_FILE")
    if env_file == os.devnull:
        return []
    xdg_dirs = os.environ.get("XDG_CONFIG_DIRS") or "/etc/xdg"
    files = [os.path.join(d, "pip", "pip.conf") for d in xdg_dirs.split(os.pathsep) if d]
    files.append("/etc/pip.conf")
    if not (env_file and os.path.exists(env_file)):
        xdg_home = os.environ.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config")
        files.append(os.path.expanduser("~/.pip/pip.conf"))
        files.append(os.path.join(xdg_home, "pip", "pip.conf"))
    files.append(os.path.join(venv if venv else sys.prefix, "pip.conf"))
    if env_file:
        files.append(env_file)
    return files


def file_entries(
    venv: Optional[str], sections: Tuple[str, ...]
) -> Iterator[Tuple[str, str, str, str]]:
    """(file, section, key, value) of each entry of `sections` in pip's files, in pip's
    order; a file pip could not read either adds nothing."""
    for path in config_files(venv):
        parser = configparser.RawConfigParser()
        try:
            parser.read(path, encoding="utf-8")
        except (configparser.Error, OSError, UnicodeDecodeError):
            continue
        for section in parser.sections():
            if section in sections:
                for key, value in parser.items(section):
                    yield path, section, key, value


def ordered_options(venv: Optional[str]) -> List[Tuple[str, str]]:
    """The `install` command's settings this package reads (`_ALIASES`), as (setting,
    value) in the order pip applies them (see `command_settings`)."""
    return [
        (_ALIASES[s.key], s.value) for s in command_settings(venv, "install") if s.key in _ALIASES
    ]


def raw_options(venv: Optional[str]) -> Dict[str, str]:
    """The `install` command's settings from pip's files and variables, by setting name."""
    return dict(ordered_options(venv))


def _flag(options: Dict[str, str], key: str) -> bool:
    value = options.get(key, "").strip().lower()
    if not value or value in _FALSE:
        return False
    if value in _TRUE:
        return True
    raise SettingsError(f"pip's setting {key} = {value!r} is not a yes or a no")


def _number(options: Dict[str, str], key: str, kind: type, default: float) -> float:
    value = options.get(key, "").strip()
    if not value:
        return default
    try:
        return kind(value)
    except ValueError:
        raise SettingsError(f"pip's setting {key} = {value!r} is not a number") from None


class FormatControl:
    """Which kinds of file pip may take for a project, from `no-binary` and `only-binary`.

    Each value is applied in pip's order, as pip's own option handler applies it: a comma
    list of names (canonical), where `:all:` stands for every project and clears both
    lists, and `:none:` clears the list being set."""

    def __init__(self) -> None:
        self.no_binary: Set[str] = set()
        self.only_binary: Set[str] = set()

    def add(self, setting: str, value: str) -> None:
        from packaging.utils import canonicalize_name

        if value.startswith("-"):
            raise SettingsError(f"pip's setting {setting} = {value!r} is not a list of names")
        target, other = (
            (self.no_binary, self.only_binary)
            if setting == "no-binary"
            else (self.only_binary, self.no_binary)
        )
        names = value.split(",")
        while ":all:" in names:
            other.clear()
            target.clear()
            target.add(":all:")
            del names[: names.index(":all:") + 1]
            if ":none:" not in names:
                return  # :all: covers whatever follows it
        for name in names:
            if name == ":none:":
                target.clear()
                continue
            name = canonicalize_name(name)
            other.discard(name)
            target.add(name)

    def allowed(self, project: str) -> Tuple[bool, bool]:
        """Whether pip may take (a wheel, an sdist) of the canonical project name."""
        if project in self.only_binary:
            return True, False
        if project in self.no_binary:
            return False, True
        if ":all:" in self.only_binary:
            return True, False
        if ":all:" in self.no_binary:
            return False, True
        return True, True


class Target:
    """The interpreter pip would install for: its version, implementation and ABI."""

    def __init__(self, version: Tuple[int, ...], implementation: str, threaded: bool) -> None:
        self.version = version  # (major, minor, micro)
        self.implementation = implementation  # "cpython", "pypy", ...
        self.threaded = threaded  # a free-threaded CPython build (python3.13t)

    def __repr__(self) -> str:
        return f"Target({self.version!r}, {self.implementation!r}, {self.threaded!r})"


def target_of(venv: Optional[str]) -> Target:
    """The target environment's interpreter; without a location, the one running."""
    if not venv:
        return Target(
            tuple(sys.version_info[:3]),
            sys.implementation.name,
            "t" in getattr(sys, "abiflags", ""),
        )
    version: Optional[Tuple[int, ...]] = venv_config.python_version(venv)
    names = [os.path.basename(p) for p in glob.glob(os.path.join(venv, "bin", "python3*"))]
    threaded = any(re.fullmatch(r"python3\.\d+t", name) for name in names)
    if version is None:
        # No version in pyvenv.cfg: the name of the interpreter says its major.minor.
        for name in names:
            found = re.fullmatch(r"python3\.(\d+)t?", name)
            if found:
                version = (3, int(found.group(1)), 0)
                break
    if version is None:
        version = tuple(sys.version_info[:3])
    implementation = venv_config.read_pyvenv_cfg(venv).get("implementation", "CPython").lower()
    return Target(version, implementation, threaded)


def marker_environment(target: Target) -> Dict[str, str]:
    """The values requirement markers are evaluated with for the target interpreter: its
    version and implementation, this machine's platform (the environment is on it)."""
    from packaging.markers import default_environment

    environment = dict(default_environment())
    version = ".".join(str(part) for part in target.version)
    implementation = {"cpython": "CPython", "pypy": "PyPy"}.get(
        target.implementation, target.implementation
    )
    environment.update(
        python_version=".".join(str(part) for part in target.version[:2]),
        python_full_version=version,
        implementation_name=target.implementation,
        implementation_version=version,
        platform_python_implementation=implementation,
    )
    return environment


def pip_version_of(venv: Optional[str]) -> Optional[Version]:
    """The version of the pip installed in the environment; None when none is found."""
    if venv:
        directories = venv_config.site_packages(venv)
    else:
        import sysconfig

        directories = [sysconfig.get_paths()["purelib"]]
    for directory in directories:
        try:
            entries = sorted(os.listdir(directory))
        except OSError:
            continue
        for entry in entries:
            if entry.startswith("pip-") and entry.endswith(".dist-info"):
                try:
                    return Version(entry[len("pip-") : -len(".dist-info")])
                except InvalidVersion:
                    continue
    return None


# ---- pip's rules that changed between its releases -------------------------------------------
#
# Every rule of pip's that this package follows only for the pip releases that have it,
# keyed by name: the first pip release with the new rule, and what changed. A pre-release
# of that release counts as the release; an environment whose pip is not found follows
# the newest rules. Read through `Settings.follows`.
#
# Not here: the statuses the lookup retries (`_http.RETRY_STATUSES`) are pip's newest,
# 502 included (pip 24.0), for every pip; see there why.


class PipRule(NamedTuple):
    since: Version
    why: str


PIP_RULES: Dict[str, PipRule] = {
    # Settings.trust_env
    "proxy-setting-over-environment": PipRule(
        Version("24.2"),
        "a `proxy` setting turns the environment's proxy and CA bundle variables and "
        "netrc-through-requests off (trust_env); before, the environment won",
    ),
    # Settings.system_trust, Settings.pip_bundle
    "system-trust-store": PipRule(
        Version("24.2"),
        "on Python 3.10+ the system's trust store (which reads SSL_CERT_FILE and "
        "SSL_CERT_DIR) counts beside pip's own CA bundle and `cert` or the bundle "
        "variables, unless use-deprecated names legacy-certs; before, only the one "
        "bundle did: `cert` or the bundle variables, else pip's own",
    ),
}


# How `pip list --format json` changed, for the listing the tool answers itself
# (`quarn.cli.listing`). The pips between these two are the ones whose listing was read
# and compared; one outside them lists by itself.
LISTING_PIPS = (Version("20.3"), Version("27"))
LISTING_RULES: Dict[str, PipRule] = {
    "listing-ignores-tilde-leftovers": PipRule(
        Version("21.1"),
        "a distribution whose name is not a valid project name, such as the `~uarn-1.0."
        "dist-info` an interrupted removal leaves, is not listed; before, it was (under a "
        "name pkg_resources made of it: not followed, such a listing goes to pip)",
    ),
    "listing-names-from-metadata": PipRule(
        Version("21.2"),
        "each name is the Name of the distribution's own metadata and the list is sorted "
        "by the canonical name; before, the name was pkg_resources' safe_name of the "
        "directory's name (`quarn_core-1.dist-info` lists `quarn-core`) and the list was "
        "sorted by that name in lower case",
    ),
    # On Python 3.11 and later only (before, every pip lists through pkg_resources).
    "listing-through-importlib-metadata": PipRule(
        Version("22.2"),
        "on Python 3.11+ pip reads the distributions through importlib.metadata, each "
        "name the first time it is found; before, through pkg_resources",
    ),
    # On Python 3.12 and later only.
    "listing-runs-on-python-3.12": PipRule(
        Version("23.3"),
        "the listing runs (23.3 seen); before, it fails there in pip's vendored "
        "pkg_resources (22.3 seen; 23.0 to 23.2 not checked, so taken as failing), and "
        "the listing goes to pip, whose error the run reports",
    ),
    "listing-leftover-names-from-directory": PipRule(
        Version("24.3"),
        "through importlib.metadata, a distribution's name is its directory's, so that a "
        "`~` leftover is dropped by its own name; before (23.3 seen; 24.0 to 24.2 not "
        "checked, so taken as before), its metadata's Name, which the leftover shares "
        "with the distribution it was: which of the two pip keeps depends on the order "
        "of the directory, so such a listing goes to pip",
    ),
    "listing-editable-location": PipRule(
        Version("21.3"),
        "an editable install (direct_url.json with dir_info.editable and a file: URL) "
        "has `editable_project_location`, the URL's path; before, the JSON had only the "
        "name and the version",
    ),
}


def listing_follows(rule: str, pip_version: Version) -> bool:
    """Whether a pip of `pip_version` has the listing rule `rule` of `LISTING_RULES` (a
    pre-release counts as its release)."""
    return Version(pip_version.base_version) >= LISTING_RULES[rule].since


def listing_knows(pip_version: Version) -> bool:
    """Whether the listing of a pip of `pip_version` is one `LISTING_RULES` describes."""
    low, high = LISTING_PIPS
    return low <= Version(pip_version.base_version) < high


class Settings:
    """What decides where and how the index is read for one environment."""

    def __init__(self, venv: Optional[str]) -> None:
        ordered = ordered_options(venv)
        options = dict(ordered)
        self.venv = venv
        main = options.get("index-url", "").strip()
        self.index_url: Optional[str] = main or None
        self.extra_index_urls = options.get("extra-index-url", "").split()
        self.find_links = options.get("find-links", "").split()
        self.no_index = _flag(options, "no-index")
        self.cert = options.get("cert", "").strip() or None
        self.client_cert = options.get("client-cert", "").strip() or None
        self.trusted_hosts = options.get("trusted-host", "").split()
        self.proxy = options.get("proxy", "").strip() or None
        self.timeout = float(_number(options, "timeout", float, 15.0))
        self.retries = int(_number(options, "retries", int, 5))
        self.keyring_provider = options.get("keyring-provider", "auto").strip().lower()
        # The files pip may take: by kind (`formats`), and wheels first (`prefer_binary`).
        self.formats = FormatControl()
        for setting, value in ordered:
            if setting in ("no-binary", "only-binary"):
                self.formats.add(setting, value)
        self.prefer_binary = _flag(options, "prefer-binary")
        self.constraint_files = options.get("constraint", "").split()
        self.ignore_requires_python = _flag(options, "ignore-requires-python")
        self.target = target_of(venv)
        self.pip_version = pip_version_of(venv)  # None: not found
        # Whether pip reads the environment's proxies, CA bundle variables and netrc.
        self.trust_env = not (self.proxy and self.follows("proxy-setting-over-environment"))
        # Whether the system's trust store counts beside the CA bundle. (pip before 24.2
        # took it only with `use-feature = truststore` and the truststore package installed
        # beside it: not followed.)
        self.system_trust = (
            self.follows("system-trust-store")
            and self.target.version >= (3, 10)
            and "legacy-certs" not in options.get("use-deprecated", "").split()
        )

    def follows(self, rule: str) -> bool:
        """Whether the target environment's pip has the rule `rule` of `PIP_RULES`."""
        if self.pip_version is None:
            return True
        # 24.2b1 and 24.2.dev0 are 24.2 here: a pre-release carries its release's rules.
        return Version(self.pip_version.base_version) >= PIP_RULES[rule].since

    def index_urls(self, default: Optional[str]) -> List[str]:
        """The indexes pip would ask, in pip's order, without repetitions."""
        if self.no_index:
            return []
        urls: List[str] = []
        for url in [self.index_url or default or ""] + self.extra_index_urls:
            if url and url not in urls:
                urls.append(url)
        return urls

    def ca_bundle(self) -> Optional[str]:
        """The CA bundle pip verifies with: the environment's bundle variables (as pip's
        HTTP library honours them) over `cert`; None for pip's default trust."""
        if self.trust_env:
            bundle = os.environ.get("REQUESTS_CA_BUNDLE") or os.environ.get("CURL_CA_BUNDLE")
            if bundle:
                return bundle
        return self.cert

    def pip_bundle(self) -> bool:
        """Whether pip's own CA bundle counts: when nothing names another bundle, and
        always beside the system's trust store."""
        return self.system_trust or self.ca_bundle() is None


# ---- settings that would send pip elsewhere --------------------------------------------------
#
# The update runs `pip3 list`, `pip3 install`, `pip3 uninstall` and `pip3 download` in the
# environment and counts on each of them working on that environment, and on the packages
# it names only.
# pip takes the settings below from the same places as its other options, so one made for
# something else (PIP_TARGET left in a shell profile, `user = yes` in a pip.conf) would turn
# the update into another one: the old packages removed from the environment and the new
# ones put elsewhere, or nowhere, or beside requirements nobody asked for. They are refused
# before anything runs.
#
# As pip reads them (its parser's `_update_defaults`): a command takes `[global]`, then its
# own section, then the PIP_* variables, each later one over the earlier ones, and the
# files in `config_files` order within each section; an empty value counts as not set;
# only long option names count (pip looks every key up as `--KEY`, so PIP_T or `r = x` is
# ignored); a section counts only for the commands that have the option.

_ELSEWHERE = "would make pip install somewhere other than the environment"
_NOWHERE = "would make pip install nothing, after the update has removed the packages"
_OWN_REQUIREMENTS = "would add requirements of its own to every pip command of the update"
_ANOTHER_PYTHON = "would make pip work on another interpreter's packages"
_ANOTHER_PLACE = "would make pip list the packages of another place than the environment"
_NOT_A_FLAG = (
    "is not a yes or a no: pip would stop at it in the middle of the update, after the removal"
)


class _Redirect(NamedTuple):
    dest: str  # the value the option sets in pip (`user` and `no-user` set the same one)
    kind: str  # "flag" (a yes counts), "path" (any value counts), "list" (any word counts)
    commands: Tuple[str, ...]  # the update's pip commands that have the option
    effect: str


_REDIRECTS: Dict[str, _Redirect] = {
    "target": _Redirect("target_dir", "path", ("install",), _ELSEWHERE),
    "prefix": _Redirect("prefix_path", "path", ("install",), _ELSEWHERE),
    "root": _Redirect("root_path", "path", ("install",), _ELSEWHERE),
    "user": _Redirect("use_user_site", "flag", ("install",), _ELSEWHERE),
    # pip stores the yes or no of `no-user` as the value of --user itself: PIP_NO_USER=1
    # makes a user install.
    "no-user": _Redirect("use_user_site", "flag", ("install",), _ELSEWHERE),
    "dry-run": _Redirect("dry_run", "flag", ("install",), _NOWHERE),
    "requirement": _Redirect(
        "requirements", "list", ("install", "uninstall", "download"), _OWN_REQUIREMENTS
    ),
    # (`pip download` of older releases took -e too.)
    "editable": _Redirect("editables", "list", ("install", "download"), _OWN_REQUIREMENTS),
    "requirements-from-script": _Redirect(
        "requirements_from_scripts", "list", ("install", "download"), _OWN_REQUIREMENTS
    ),
    # pip's general --python (pip 22.3): pip runs itself again for that interpreter.
    "python": _Redirect(
        "python", "path", ("install", "uninstall", "download", "list"), _ANOTHER_PYTHON
    ),
    "path": _Redirect("path", "list", ("list",), _ANOTHER_PLACE),
}
_UPDATE_COMMANDS = ("install", "uninstall", "download", "list")


class RefusedSetting(NamedTuple):
    """A pip setting the update refuses: its name as pip reads it, its value, where it comes
    from ("the variable PIP_TARGET", "the file /e/pip.conf, section [install]") and what it
    would do."""

    setting: str
    value: str
    source: str
    effect: str

    def message(self) -> str:
        fix = "unset it" if self.source.startswith("the variable ") else "remove it from there"
        return (
            f"pip's setting {self.setting} = {self.value!r} ({self.source}) {self.effect}; "
            f"{fix} and run again"
        )


class RefusedSettingError(SettingsError):
    """The update would run pip with a setting that sends it elsewhere (`RefusedSetting`)."""


def _pip_key(name: str) -> str:
    """A file key or variable name as pip's configuration spells it."""
    key = name.lower().replace("_", "-")
    return key[2:] if key.startswith("--") else key


def _file_sections(venv: Optional[str]) -> Dict[str, Dict[str, Tuple[str, str]]]:
    """The refused settings of pip's files, by section and key: (value, file), the later
    file over the earlier (an empty value too, which then unsets it)."""
    sections: Dict[str, Dict[str, Tuple[str, str]]] = {}
    for path, section, name, value in file_entries(venv, ("global",) + _UPDATE_COMMANDS):
        key = _pip_key(name)
        if key in _REDIRECTS:
            sections.setdefault(section, {})[key] = (value, path)
    return sections


def _counts(redirect: _Redirect, value: str) -> Optional[str]:
    """What the value makes pip do, when that is refused; None when it is harmless."""
    if redirect.kind == "flag":
        word = value.lower()  # as pip reads it, unstripped: " 0" is neither
        if word in _FALSE:
            return None
        return redirect.effect if word in _TRUE else _NOT_A_FLAG
    if redirect.kind == "list":
        return redirect.effect if value.split() else None
    return redirect.effect


def refused_settings(venv: Optional[str]) -> List[RefusedSetting]:
    """pip's settings that would send the update's pip commands elsewhere, each with where it
    comes from, as the environment's pip reads them for each command; [] when none."""
    sections = _file_sections(venv)
    variables = [(key, value) for key, value in os.environ.items() if key.startswith("PIP_")]
    found: List[RefusedSetting] = []
    for command in _UPDATE_COMMANDS:
        # Each of pip's values as this command ends up with it: the last non-empty one.
        effective: Dict[str, Tuple[str, str, str]] = {}
        sources = [
            (key, value, f"the file {path}, section [{section}]")
            for section in ("global", command)
            for key, (value, path) in sections.get(section, {}).items()
        ]
        sources += [
            (_pip_key(name[4:]), value, f"the variable {name}") for name, value in variables
        ]
        for key, value, source in sources:
            redirect = _REDIRECTS.get(key)
            if redirect is not None and command in redirect.commands and value:
                effective[redirect.dest] = (key, value, source)
        for key, value, source in effective.values():
            effect = _counts(_REDIRECTS[key], value)
            if effect is not None:
                refused = RefusedSetting(key, value, source, effect)
                if refused not in found:
                    found.append(refused)
    return found


def check_refused_settings(venv: Optional[str]) -> None:
    """Raises `RefusedSettingError` naming the first refused setting (`refused_settings`)."""
    refused = refused_settings(venv)
    if refused:
        raise RefusedSettingError(refused[0].message())


# ---- what each of the update's pip commands reads, and what the restore reads --------------
#
# The fetch before the question (`pip download`) reads `[global]` and `[download]`, the
# installation (`pip install`) `[global]` and `[install]`: a setting in one of the two
# sections only (`require-hashes` in `[install]`) would let the fetch agree to what the
# installation then refuses, after the removal. So the fetch reads no file at all
# (PIP_CONFIG_FILE is the null device) and gets every setting the installation reads as a
# variable of its own, in the order pip applies them; a `[download]` setting is not read.
#
# The restore from the local copies reads nothing of the user's; the restore from the index
# (when a copy is gone) only the settings that say where and how the index is reached.

# What the restore keeps of the interpreter's variables: only the encoding's. The others
# (PYTHONPATH, PYTHONHOME, PYTHONSTARTUP...) change what it imports.
_RESTORE_KEEPS = ("PYTHONIOENCODING", "PYTHONUTF8", "PYTHONLEGACYWINDOWSSTDIO")
# The settings that say where and how the index is reached, by any of their pip names.
_INDEX_SETTINGS = ("index-url", "extra-index-url", "find-links", "no-index", "cert",
                   "client-cert", "trusted-host", "proxy", "timeout", "retries",
                   "keyring-provider")  # fmt: skip
# Settings that change only what pip prints, its bytecode or its cache, and not what it
# installs or whether it can: named as such in the log.
_OUTPUT_ONLY = frozenset(("verbose", "quiet", "log", "log-file", "no-color", "progress-bar",
                          "disable-pip-version-check", "no-python-version-warning",
                          "no-warn-script-location", "no-warn-conflicts", "compile",
                          "no-compile", "cache-dir", "no-cache-dir", "root-user-action",
                          "no-input", "exists-action", "use-feature"))  # fmt: skip


class Setting(NamedTuple):
    """One setting as a pip command ends up with it: its key as pip spells it in a file,
    its value, and where it comes from."""

    key: str
    value: str
    source: str

    def variable(self) -> str:
        return "PIP_" + self.key.upper().replace("-", "_")


def command_settings(venv: Optional[str], command: str) -> List[Setting]:
    """Every setting pip's `command` reads from its files and variables, in the order pip
    applies them: `[global]`, the command's section, then the variables (each group in the
    order its keys first appear, with the value of the last source that sets it); an empty
    value unsets the key of its group, as pip drops it. Keys pip's command has no option
    for are in it too: pip skips them."""
    groups: Dict[str, Dict[str, Setting]] = {"global": {}, command: {}, "env": {}}
    for path, section, name, value in file_entries(venv, ("global", command)):
        key = _pip_key(name)
        groups[section][key] = Setting(key, value, f"the file {path}, section [{section}]")
    for name, value in os.environ.items():
        if name.startswith("PIP_") and name != "PIP_CONFIG_FILE":
            key = _pip_key(name[4:])
            groups["env"][key] = Setting(key, value, f"the variable {name}")
    return [s for group in groups.values() for s in group.values() if s.value]


def _without_pip(base: Dict[str, str]) -> Dict[str, str]:
    result = {k: v for k, v in base.items() if not k.startswith("PIP_")}
    result["PIP_CONFIG_FILE"] = os.devnull
    return result


def fetch_environment(venv: Optional[str], base: Dict[str, str]) -> Dict[str, str]:
    """The environment of the fetch before the question (`base` is the run's): no file of
    pip's is read, and every setting the installation reads is a variable, in pip's order,
    so that the fetch sees what the installation will see and nothing else. Each setting
    is named in the run's log."""
    from quarn.cli.session_log import log_event

    result = _without_pip(base)
    for setting in _one_a_key(command_settings(venv, "install")):
        result.pop(setting.variable(), None)
        result[setting.variable()] = setting.value
        kind = "output only" if setting.key in _OUTPUT_ONLY else "the fetch reads it too"
        log_event("note", f"pip's setting {setting.key} = {shown(setting.value)!r} "
                          f"({setting.source}) for the installation: {kind}")  # fmt: skip
    for setting in command_settings(venv, "uninstall"):
        log_event("note", f"pip's setting {setting.key} = {shown(setting.value)!r} "
                          f"({setting.source}) for the removal")  # fmt: skip
    return result


def restore_environment(venv: Optional[str], base: Dict[str, str], index: bool) -> Dict[str, str]:
    """The environment of the restore's pip (`base` is the run's): no configuration file,
    no variable of pip's and none of the interpreter's but the encoding's, so that no
    setting can change or stop it; for a restore from the index (`index`), the settings
    that say where and how the index is reached, as the installation had them."""
    result = {k: v for k, v in _without_pip(base).items()
              if not k.startswith("PYTHON") or k in _RESTORE_KEEPS}  # fmt: skip
    if index:
        for name, value in index_variables(venv):
            result[name] = value
    return result


def index_variables(venv: Optional[str]) -> List[Tuple[str, str]]:
    """The installation's settings that say where and how the index is reached, as the
    variables that set them (PIP_INDEX_URL=...), in pip's order."""
    return [
        (s.variable(), s.value)
        for s in _one_a_key(command_settings(venv, "install"))
        if _ALIASES.get(s.key, s.key) in _INDEX_SETTINGS
    ]


def _one_a_key(settings: List[Setting]) -> List[Setting]:
    """One setting a key, as variables can hold them: the last group's value, at the last
    group's place (pip applies the groups in order, so a later alias of the same option
    still wins)."""
    last = {s.key: s for s in settings}
    return [s for s in settings if last[s.key] is s]


def by_hand(line: str, venv: Optional[str], index: bool) -> str:
    """The restore's command line as a user can run it from a shell with the same effect:
    `env` unsets the variables the restore does not read and gives it the ones it does,
    with any password in them shown as ****."""
    import shlex

    words = ["env"]
    for name in os.environ:
        if name.startswith("PIP_") or name.startswith("PYTHON") and name not in _RESTORE_KEEPS:
            words += ["-u", shlex.quote(name)]
    words.append(f"PIP_CONFIG_FILE={os.devnull}")
    if index:
        words += [f"{name}={shlex.quote(shown(value))}" for name, value in index_variables(venv)]
    return " ".join(words) + " " + line


def shown(value: str) -> str:
    """A setting's value as it may be shown: the password of every URL in it as ****."""
    return " ".join(_hide_password(word) for word in value.split(" "))


def _hide_password(word: str) -> str:
    import urllib.parse

    if "://" not in word or "@" not in word:
        return word
    try:
        parts = urllib.parse.urlsplit(word)
    except ValueError:
        return "****"
    userinfo, at, host = parts.netloc.rpartition("@")
    if not at or ":" not in userinfo:
        return word if not at else urllib.parse.urlunsplit(parts._replace(netloc="****@" + host))
    user = userinfo.split(":", 1)[0]
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{user}:****@{host}"))
