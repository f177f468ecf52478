"""The `update` command written out in plain Python from the outline that heads the
module's C++ sources: the oracle tests/test_fast_paths.py compares the compiled module
with, and the yardstick bench/run_speed.py measures it against. It imports its host the
way the module does, so it runs against the fake host of tests/fake_host.py unchanged.
Not a test file: each user loads a fresh copy by path, once the fake host is in place."""

# ruff: noqa: UP031 - the outline's own %-formatting is part of what is measured

import json
import logging
import os
import sys

from packaging.version import Version

from quarn.cli import utils
from quarn.cli.base import Subcommand
from quarn.cli.commands.version.check_available import CheckAvailableVersions
from quarn.package_data import (
    get_brask_legacy_packages,
    get_optional_packages,
    get_required_packages,
)

logger = logging.getLogger(__name__)
BRASK_VERSION_BRACKET_BUG = Version("19.7")
OLD_BRASK_PACKAGES = get_brask_legacy_packages()
ILLEGAL_CMD_CHARACTERS = "&;$"


def _single_quoted(text):
    return "'" + text.replace("'", "'\"'\"'") + "'"


def _shell_word(text):
    safe = text and all(c.isascii() and (c.isalnum() or c in "_@%+=:,./-") for c in text)
    return text if safe else _single_quoted(text)


class VersionUpdateCommand(Subcommand):
    name = "update"
    help = "update current Quarn installation to another version"
    description = """
    Upgrade or downgrade this Quarn installation (virtual environment) to a
    different version.

Note:
    if the currently installed version is already the latest version, it
    will be uninstalled, and re-installed again for 'safety'
    """
    QUARN_DISTRO_NAME = "quarn"
    PIP_INSTALL_CMD = "pip3 install --disable-pip-version-check "
    PIP_UNINSTALL_CMD = "pip3 uninstall --yes "
    ASK_CONFIRMATION = True
    QUARN_PACKAGES = get_required_packages()
    OPTIONAL_PACKAGES = get_optional_packages()
    EXTERNAL_PACKAGES = ["quarn"]
    CHECK_AVAILABLE_VERSIONS = CheckAvailableVersions
    PROXIES = {}  # noqa: RUF012 - a class constant, as in the module

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.REQUIRED_PACKAGES = self.QUARN_PACKAGES
        self.parser.add_argument(
            "version",
            help="version of Quarn to update to\n(default: latest)",
            nargs="?",
            default="latest",
            metavar="[VERSION]",
        )
        self.parser.add_argument(
            "--yes",
            dest="yes",
            default=False,
            action="store_true",
            help="Do not prompt for yes/no confirmation",
        )
        self.parser.add_argument(
            "--pre",
            dest="pre",
            default=False,
            action="store_true",
            help="Install pre-release and development versions",
        )

    def _is_quarn_package(self, pkg):
        if pkg in self.REQUIRED_PACKAGES + self.OPTIONAL_PACKAGES + self.EXTERNAL_PACKAGES:
            return True
        if any(  # noqa: C419, SIM102 - the list is built in full, as the outline says
            [
                pkg.startswith(p + ".")
                for p in self.REQUIRED_PACKAGES + self.OPTIONAL_PACKAGES + self.EXTERNAL_PACKAGES
            ]
        ):
            return True
        return None

    def run(self, args, proxy=None, extra_requirements=None):  # noqa: C901
        if not args.version:
            args.version = "latest"
        if args.version != "latest":
            args.version = Version(args.version)
            v = args.version
            if any([v.micro, v.pre, v.dev, v.post]):  # noqa: C419
                args.version = Version("{}.{}".format(v.major, v.minor))  # noqa: UP032
                logger.warning(
                    "You provided a version that may not be available for all packages.\n"
                    "Version %s will be used instead\n" % args.version
                )
        venv = getattr(args, "location", None)
        env = os.environ.copy()
        if proxy:
            env.update(self.PROXIES)
        if not venv:
            logger.info("Checking your current environment...")

        def is_internal_edition_name(x):
            return x.startswith("velk")

        def is_external_edition_name(x):
            if x == "quarn.contrib":
                return False
            return x.startswith("quarn")

        output = self._execute_cmd(
            cmd="pip3 list --disable-pip-version-check --format json", venv=venv, env=env
        )
        all_pkgs = {}
        listing = json.loads(output)
        for pkg in listing:
            all_pkgs[pkg["name"]] = pkg
        places = utils.where_installed(list(all_pkgs), venv) if all_pkgs else {}
        canon = utils.canonical_name
        catalogue = {
            canon(p)
            for p in self.REQUIRED_PACKAGES + self.OPTIONAL_PACKAGES + self.EXTERNAL_PACKAGES
        }
        spelt = {}
        listed = {}  # canonical name -> listed name
        installed_pkgs = {}
        for n in all_pkgs:
            found = places.get(n)
            name = n if found is None else found[0]
            canonical = canon(name)
            spelt[n] = name
            listed[canonical] = n
            if self._is_quarn_package(name) or canonical in catalogue:
                installed_pkgs[n] = all_pkgs[n]
        alone = []
        for name in list(installed_pkgs):
            found = places.get(name)
            if found is not None and found[1]:
                alone.append("  %s %s (%s)" % (name, installed_pkgs[name]["version"], found[1]))
                del installed_pkgs[name]
        if alone:
            logger.warning(
                "\nLeft alone, since they are outside the environment:\n" + "\n".join(alone)
            )
        velk_installed = (
            len(list(filter(is_internal_edition_name, map(spelt.get, installed_pkgs)))) > 0
        )
        quarn_installed = (
            len(list(filter(is_external_edition_name, map(spelt.get, installed_pkgs)))) > 0
        )
        if velk_installed and quarn_installed:
            logger.warning("Inconsistencies detected in this environment!")
            logger.warning("Both velk (internal) and quarn (external) packages are present. ")
        if installed_pkgs:
            logger.info("\n\nThe following packages will be removed:")
            self._print_pkg_versions(installed_pkgs)
        packages_to_check = self.REQUIRED_PACKAGES + [
            p for p in self.OPTIONAL_PACKAGES if venv or listed.get(canon(p)) in installed_pkgs
        ]

        logger.info("\nFetching package list... (it may take some time)")
        index = self.CHECK_AVAILABLE_VERSIONS
        if args.version != "latest":
            packages_to_check = index.get_latest_version(
                packages_to_check, version=args.version, pre=args.pre, venv=venv
            )
            if all(v is None for _, v in packages_to_check.items()):
                available_pkgs = index.get_all_available_versions(
                    [self.QUARN_DISTRO_NAME], pre=args.pre, venv=venv
                )
                logger.critical(
                    "Provided version does not exist or is not available: %s"
                    "\nAvailable versions: %s"
                    % (args.version, ", ".join(available_pkgs[self.QUARN_DISTRO_NAME]))
                )
                sys.exit(0)
            pkg_versions = {n: {"version": v} for n, v in packages_to_check.items() if v}
        else:
            packages_to_check = index.get_latest_version(
                packages_to_check, pre=args.pre, venv=venv
            )
            pkg_versions = {
                n: {"version": "latest (%s)" % v} for n, v in packages_to_check.items() if v
            }

        legacy = isinstance(args.version, Version) and args.version < BRASK_VERSION_BRACKET_BUG
        if legacy:
            table = {}
            pkgs = []
            for n in OLD_BRASK_PACKAGES:
                v = packages_to_check.get(n, args.version)
                v = args.version if v is None else v
                pkgs.append("%s==%s" % (n, v))
                table[n] = {"version": v}
            v = packages_to_check.get(self.QUARN_DISTRO_NAME, args.version)
            v = args.version if v is None else v
            pkgs.insert(0, "%s==%s" % (self.QUARN_DISTRO_NAME, v))
            table[self.QUARN_DISTRO_NAME] = {"version": v}
            pkgs.append("dravik==%s" % args.version)
            table["dravik"] = {"version": args.version}
        else:
            pkgs = ["%s==%s" % (n, v) for n, v in packages_to_check.items() if v]
            table = {n: {"version": v} for n, v in packages_to_check.items() if v}
        skipped = [] if legacy else [n for n, v in packages_to_check.items() if v is None]
        if skipped:
            utils.check_required(
                skipped,
                self.REQUIRED_PACKAGES,
                self.CHECK_AVAILABLE_VERSIONS,
                pre=args.pre,
                venv=venv,
            )
        if installed_pkgs:
            logger.info("\n... and updated with:")
            self._print_pkg_versions(table if legacy else pkg_versions)
        else:
            logger.info("\nThe following packages will be installed:")
            self._print_pkg_versions(table)
        if skipped:
            logger.warning(
                "\nThe following packages do not have a matching version and were "
                "skipped:\n\n" + "\n  ".join(skipped) + "\n"
            )
        if not legacy:
            kept = (
                [listed.get(canon(n)) for n in [*OLD_BRASK_PACKAGES, "dravik"]] if all_pkgs else []
            )
            staying = [
                "%s %s" % (n, all_pkgs[n]["version"])
                for n in kept
                if n is not None and n not in installed_pkgs
            ]
            if staying:
                logger.warning(
                    "\nThese packages of a release before 19.7 stay installed:\n  "
                    + "\n  ".join(staying)
                )
        if extra_requirements:
            pkgs.extend(extra_requirements)
        removed = list(installed_pkgs)
        utils.end_if_up_to_date(venv, listing, removed, pkgs)
        copies = utils.keep_copies(removed, venv)
        try:
            logger.info("\nChecking that pip can fetch every new package...")
            sources = utils.sources(venv, pkgs, copies.fetched)
            self._fetch_wheels(venv, sources, copies.fetched)
            tx = utils.transaction(venv, listing, removed, pkgs, copies.fetched)
            for line in tx.plan_lines():
                logger.info(line)
            self._plan_restore(venv, copies, tx, removed, all_pkgs, None)
            self._ask(args, tx)
            # After the yes, before the removal: pip builds the source distributions, then
            # fetches everything again; what the plan made anew shows anew is asked again.
            while True:
                builds = sources.take_builds()
                if not builds:
                    break
                logger.info("\nBuilding the source distributions...")
                self._execute_cmd(
                    "pip3 wheel --disable-pip-version-check --no-deps --wheel-dir %s "
                    % _shell_word(sources.built)
                    + " ".join("'%s'" % p for p in builds),
                    venv,
                    env=utils.fetch_environment(venv),
                )
                self._fetch_wheels(venv, sources, copies.fetched)
                said = list(copies.missing)
                lines = tx.replan()
                for line in lines:
                    logger.info(line)
                self._plan_restore(venv, copies, tx, removed, all_pkgs, said)
                if lines:
                    self._ask(args, tx)
        except BaseException:
            copies.discard()
            raise
        if installed_pkgs:
            logger.warning("Uninstalling existing packages...")
            self._execute_cmd(self.PIP_UNINSTALL_CMD + " ".join(installed_pkgs), venv)
            logger.warning("Installing new packages...")
        options = "".join(_shell_word(w) + " " for w in sources.install_options())
        self._execute_cmd(
            self.PIP_INSTALL_CMD + options + " ".join("'%s'" % p for p in pkgs), venv
        )
        after = json.loads(
            self._execute_cmd(
                cmd="pip3 list --disable-pip-version-check --format json", venv=venv, env=env
            )
        )
        problems = tx.check(after)
        if problems:
            raise RuntimeError("the installation is not what was planned: " + "; ".join(problems))
        if tx.conflicts:
            logger.warning(
                "\nDone, but the update broke what these installed packages require:\n  "
                + "\n  ".join(tx.conflicts)
            )
        elif installed_pkgs:
            logger.info("\nDone! Enjoy!")
        copies.discard()

    def _ask(self, args, tx):
        question = "Are you sure you want to continue"
        if tx.dependents:
            question = (
                "%s will not work after the update; are you sure you want to continue"
                % ", ".join(tx.dependents)
            )
        if self.ASK_CONFIRMATION and not args.yes:  # noqa: SIM102
            if not utils.yes_or_no(question, default="no"):
                logger.critical("\nBye.")
                sys.exit(0)

    def _fetch_wheels(self, venv, sources, fetched):
        """pip's fetch, wheels only, of what the sources leave to it, again while a
        failure is one they learn from."""
        env = utils.fetch_environment(venv)
        while True:
            wanted = sources.next_fetch()
            if wanted is None:
                return
            options = "".join(_shell_word(w) + " " for w in sources.fetch_options())
            line = (
                "pip3 download --disable-pip-version-check --only-binary :all: --dest %s "
                % _shell_word(fetched)
                + options
                + " ".join("'%s'" % p for p in wanted)
            )
            try:
                self._execute_cmd(line, venv, env=env)
                return
            except Exception as exc:
                if not sources.learn(exc):
                    raise

    def _plan_restore(self, venv, copies, tx, removed, all_pkgs, said):
        if tx.replaced:
            copies.keep(tx.replaced)
        names = removed + list(tx.replaced)
        # What a restore would install and say, made before anything is removed.
        restore = " ".join("'%s==%s'" % (n, all_pkgs[n]["version"]) for n in names)
        restored = ", ".join("%s %s" % (n, all_pkgs[n]["version"]) for n in names)  # noqa: F841
        for name, reason in copies.missing.items():
            if said is None or name not in said:
                logger.warning(
                    "No local copy of %s can be kept (%s); if the update fails it is "
                    "restored from the index." % (name, reason)
                )
        utils.report_restore(
            copies.directory, self._by_hand(venv, copies, restore, bool(copies.missing))
        )

    def _by_hand(self, venv, copies, pins, some_missing):
        """The restore the user can run by hand, for the run's report."""
        source = (
            "--no-deps --find-links %s " if some_missing
            else "--isolated --no-deps --no-index --find-links %s "
        ) % _shell_word(copies.directory)  # fmt: skip
        line = utils.by_hand_restore(self.PIP_INSTALL_CMD + source + pins, venv, some_missing)
        if not venv:
            return line
        activate = os.path.join(os.path.abspath(venv), "bin/activate")
        return "source %s && %s" % (_single_quoted(activate), line)

    def _execute_cmd(self, cmd, venv, env=None):
        for c in ILLEGAL_CMD_CHARACTERS:
            if c in cmd:
                raise ValueError('Illegal character "%s" in command "%s"' % (c, cmd))
        if venv:
            cmd = 'bash -c "source %s; %s"' % (os.path.join(venv, "bin/activate"), cmd)
        return utils.cmd(cmd, env=env)

    def _print_pkg_versions(self, pkgs):
        header = ["Package", "Version"]
        data = [[name, pkgs[name]["version"]] for name in sorted(pkgs.keys())]
        for line in utils.format_table(data, header):
            logger.info(line)
