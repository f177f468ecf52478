// The plan, the question, the removal and the installation of the pinned targets.
//
//     utils.check_required(<the names without a version>, self.REQUIRED_PACKAGES,
//                          self.CHECK_AVAILABLE_VERSIONS, pre=args.pre, venv=venv)
//     if installed_pkgs:
//         logger.info("\n... and updated with:")
//         self._print_pkg_versions(pkg_versions)
//     else:
//         logger.info("\nThe following packages will be installed:")
//         self._print_pkg_versions({n: {"version": v} for n, v in <the pins below>})
//     utils.end_if_up_to_date(venv, <the listing>, installed_pkgs, <the pins below>)
//     if self.ASK_CONFIRMATION and not args.yes:
//         if not utils.yes_or_no(<"Are you sure you want to continue", or with the
//                                 installed packages the plan breaks>, default="no"):
//             logger.critical("\nBye.")
//             sys.exit(0)
//     if installed_pkgs:
//         logger.warning("Uninstalling existing packages...")
//         self._execute_cmd(self.PIP_UNINSTALL_CMD + " ".join(installed_pkgs), venv)
//         logger.warning("Installing new packages...")
//     if isinstance(args.version, Version) and args.version < BRASK_VERSION_BRACKET_BUG:
//         pkgs = ["%s==%s" % (n, packages_to_check.get(n, args.version))
//                 for n in OLD_BRASK_PACKAGES]
//         pkgs.insert(0, "%s==%s" % (self.QUARN_DISTRO_NAME, ...))
//         pkgs.append("dravik==%s" % args.version)
//     else:
//         pkgs = ["%s==%s" % (n, v) for n, v in packages_to_check.items() if v]
//         ...warn about the names without a version
//     if extra_requirements:
//         pkgs.extend(extra_requirements)
//     self._execute_cmd(self.PIP_INSTALL_CMD + " ".join("'%s'" % p for p in pkgs), venv)
//     if <what the verification found the update broke of installed packages' requirements>:
//         logger.warning("\nDone, but the update broke what these installed packages "
//                        "require:\n  ...")
//     elif installed_pkgs:
//         logger.info("\nDone! Enjoy!")
//
// Every word is quoted for the shell and a legacy pin never reads "None". The update is a
// transaction. Before the question: the plan's pins (a legacy request shows its own),
// local copies of what will be removed, pip's own fetch of every pin into the copies'
// directory, wheels only (so that a setting, an index or a file pip refuses stops the run
// while nothing is changed, and no code of the index runs), what the installation changes
// beyond the pins (whose installed versions are copied too), the source distributions pip
// must build, and the runner's checks of every command the run may need. After the yes and
// before the removal, pip builds those source distributions, fetches everything again
// (wheels only, the built ones among them), and the plan is made anew from that; what it
// shows anew is asked again. From the
// moment the removal is handed to `self._execute_cmd` to a verified installation (the
// window), any failure, a verification that finds what was not planned included, restores
// the previous state from the copies and says whether that is what the environment holds
// again, or says exactly how to restore; so an environment is never left without its
// product while the run says otherwise.
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

// pip's fetch of every pin with what it needs, into the copies' directory, changing
// nothing in the environment (so that the plan can follow the dependencies' own needs),
// wheels only: nothing it fetches runs code from the index; pip's build of the source
// distributions, after the yes; and the removal of what a failed installation left, which
// no setting of pip may change.
constexpr const char *kFetchCmd =
    "pip3 download --disable-pip-version-check --only-binary :all: --dest ";
constexpr const char *kBuildCmd = "pip3 wheel --disable-pip-version-check --no-deps --wheel-dir ";
constexpr const char *kLeftoversCmd =
    "pip3 uninstall --disable-pip-version-check --isolated --yes ";

constexpr const char *kNoCopy = "No local copy of %s can be kept (%s); if the update fails it "
                                "is restored from the index.";
constexpr const char *kFetching = "\nChecking that pip can fetch every new package...";
constexpr const char *kBuilding = "\nBuilding the source distributions...";
constexpr const char *kLegacyStays =
    "\nThese packages of a release before 19.7 stay installed:\n  %s";
constexpr const char *kNotPlanned = "the installation is not what was planned: %s";
// The question and the ending when the plan breaks what installed packages require.
constexpr const char *kQuestion = "Are you sure you want to continue";
constexpr const char *kQuestionDependents =
    "%s will not work after the update; are you sure you want to continue";
constexpr const char *kDoneConflicts =
    "\nDone, but the update broke what these installed packages require:\n  %s";
constexpr const char *kRestoring = "\nThe update failed; restoring the previous packages...";
constexpr const char *kInterruptedRestoring =
    "interrupted: restoring the previous packages; Ctrl-C again to stop now";
constexpr const char *kRestored = "The previous packages were restored: %s";
constexpr const char *kRemovedAgain =
    "What the update installed was removed again; the environment is as it was.";
constexpr const char *kInterrupted =
    "\nThe update was interrupted. Local copies of the previous packages are kept in %s; to "
    "restore them, run:\n%s";
constexpr const char *kNotRestored =
    "\nThe previous packages could not be restored. Local copies of them are kept in %s; to "
    "restore them, run:\n%s";
constexpr const char *kDiffers =
    "\nThe previous packages could not be restored: %s. Local copies of them are kept in %s; "
    "to restore them, run:\n%s";
// The same endings once the copies' directory is gone: the command asks the index.
constexpr const char *kInterruptedNoCopies =
    "\nThe update was interrupted, and no local copies of the previous packages are left (%s "
    "is gone); to restore them from the index, run:\n%s";
constexpr const char *kNotRestoredNoCopies =
    "\nThe previous packages could not be restored, and no local copies of them are left (%s "
    "is gone); to restore them from the index, run:\n%s";
constexpr const char *kDiffersNoCopies =
    "\nThe previous packages could not be restored: %s. No local copies of them are left (%s "
    "is gone); to restore them from the index, run:\n%s";

// A new list of `items`' elements (pybind11's py::list(list) would be the same list).
py::list copy_of(py::handle items) {
    py::list copy;
    for (py::handle item : items) {
        copy.append(item);
    }
    return copy;
}

py::object pin(py::handle name, py::handle version) {
    return percent("%s==%s", {name, version});
}

// "prefix 'a' 'b'": each requirement's text in single quotes.
py::object requirement_line(py::handle prefix, py::handle requirements) {
    py::list quoted;
    for (py::handle requirement : requirements) {
        quoted.append(single_quoted(percent("%s", requirement)));
    }
    return prefix + join(" ", quoted);
}

py::object removal_line(py::handle prefix, py::handle names) {
    py::list words;
    for (py::handle name : names) {
        words.append(shell_word(name));
    }
    return prefix + join(" ", words);
}

// The requirements to install, and the same pins as a table for the plan.
struct Pins {
    py::list pkgs;
    py::dict table; // name -> {"version": version}
    py::list without_version;
    bool legacy = false;
};

void add_pin(Pins &pins, py::handle name, py::handle version) {
    pins.pkgs.append(pin(name, version));
    py::dict record;
    record["version"] = version;
    pins.table[name] = record;
}

bool legacy_request(Run &run) {
    py::object requested = run.args.attr("version");
    const int is_version = PyObject_IsInstance(requested.ptr(), global(run.g, "Version").ptr());
    if (is_version < 0) {
        throw py::error_already_set();
    }
    if (is_version == 0) {
        return false;
    }
    py::object again = run.args.attr("version");
    return again < global(run.g, "BRASK_VERSION_BRACKET_BUG");
}

Pins legacy_pins(Run &run) {
    Pins pins;
    pins.legacy = true;
    auto version_of = [&](py::handle name) {
        py::object get = run.resolved.attr("get");
        py::object requested = run.args.attr("version");
        py::object version = get(name, requested);
        // A name the index found nothing for is pinned to the request, never to "None".
        return version.is_none() ? requested : version;
    };
    py::object legacy = global(run.g, "OLD_BRASK_PACKAGES");
    for (py::handle name : legacy) {
        py::object version = version_of(name);
        add_pin(pins, name, version);
    }
    py::object distro = run.self.attr("QUARN_DISTRO_NAME");
    py::object version = version_of(distro);
    if (PyList_Insert(pins.pkgs.ptr(), 0, pin(distro, version).ptr()) < 0) {
        throw py::error_already_set();
    }
    py::dict record;
    record["version"] = version;
    pins.table[distro] = record;
    py::object requested = run.args.attr("version");
    pins.pkgs.append(percent("dravik==%s", requested));
    py::dict dravik;
    dravik["version"] = requested;
    pins.table["dravik"] = dravik;
    return pins;
}

Pins resolved_pins(Run &run) {
    Pins pins;
    for (py::handle item : run.resolved.attr("items")()) {
        py::object name, version;
        unpack_pair(item, name, version);
        if (truthy(version)) {
            add_pin(pins, name, version);
        } else if (version.is_none()) {
            pins.without_version.append(name);
        }
    }
    return pins;
}

Pins plan_pins(Run &run) {
    return legacy_request(run) ? legacy_pins(run) : resolved_pins(run);
}

void warn_skipped(Run &run, const Pins &pins) {
    if (pins.without_version.size() > 0) {
        log(run.g, "warning",
            py::str("\nThe following packages do not have a matching version and were "
                    "skipped:\n\n") +
                join("\n  ", pins.without_version) + py::str("\n"));
    }
}

// A roll forward from a release before 19.7 keeps that release's own packages (they are
// not the product's under their names): said, so that nothing stays unannounced.
void name_legacy_leftovers(Run &run, const Pins &pins) {
    if (pins.legacy || !truthy(run.all_pkgs)) {
        return;
    }
    py::list names = copy_of(global(run.g, "OLD_BRASK_PACKAGES"));
    names.append(py::str("dravik"));
    py::list staying;
    for (py::handle name : names) {
        py::object listed = listed_name(run, name);
        if (listed.is_none()) {
            continue;
        }
        const int removed = PySequence_Contains(run.installed_pkgs.ptr(), listed.ptr());
        if (removed < 0) {
            throw py::error_already_set();
        }
        if (removed == 0) {
            staying.append(percent("%s %s", {listed, run.all_pkgs[listed]["version"]}));
        }
    }
    if (staying.size() > 0) {
        log(run.g, "warning", percent(kLegacyStays, join("\n  ", staying)));
    }
}

// `method(cmd, venv)`; our own runner is called directly.
void execute(Run &run, py::handle method, py::handle cmd) {
    Context own{};
    if (bound_context(method, run.self, kExecuteCmd, own)) {
        execute_cmd(own.globals, cmd, run.venv, py::none());
        return;
    }
    method(cmd, run.venv);
}

// The same in an environment of its own (`env`, a mapping of every variable).
void execute_in(Run &run, py::handle method, py::handle cmd, py::handle env) {
    Context own{};
    if (bound_context(method, run.self, kExecuteCmd, own)) {
        execute_cmd(own.globals, cmd, run.venv, env);
        return;
    }
    method(cmd, run.venv, py::arg("env") = env);
}

py::list requirements(const Pins &pins, py::handle extra_requirements) {
    py::list pkgs = copy_of(pins.pkgs);
    if (truthy(extra_requirements)) {
        for (py::handle requirement : extra_requirements) {
            pkgs.append(requirement);
        }
    }
    return pkgs;
}

// What the transaction keeps from before the question to its end: the local copies, pip's
// fetched pins and what they say, and everything a restore needs, so that after the
// removal nothing but the restore's own calls may run.
struct Kept {
    py::object copies; // what utils.keep_copies returned
    py::object directory;
    py::object fetched;     // where pip fetches the pins
    py::object sources;     // what utils.sources returned
    py::object transaction; // what utils.transaction returned
    py::list names;         // what the restore puts back: the removed and the replaced
    py::object restore_cmd;
    bool from_index = false; // whether restore_cmd asks the index (a copy is missing)
    py::object restored;     // "quarn 21.1.0, quarn.alpha 21.1.0"
};

void discard_quietly(const Kept &k) {
    try {
        if (k.copies) {
            k.copies.attr("discard")();
        }
    } catch (...) { // NOLINT(bugprone-empty-catch)
        // The failure being raised is what the caller must see.
    }
}

py::object version_in_listing(Run &run, py::handle name) {
    return run.all_pkgs[name]["version"];
}

// The previous versions, pinned, from the copies alone, with no setting of pip that could
// change or stop it; from the index too (and its settings) when some copies are missing.
// With nothing removed or replaced, what restores the environment is the removal of what
// the installation put in.
py::object restore_line(Run &run, const Kept &k, bool some_missing) {
    if (!truthy(k.names)) {
        return removal_line(py::str(kLeftoversCmd), k.transaction.attr("installs"));
    }
    py::list pins;
    for (py::handle name : k.names) {
        pins.append(pin(name, version_in_listing(run, name)));
    }
    py::object prefix = run.self.attr("PIP_INSTALL_CMD");
    py::object source = percent(some_missing ? "--no-deps --find-links %s "
                                             : "--isolated --no-deps --no-index --find-links %s ",
                                shell_word(text_of(k.directory)));
    return requirement_line(prefix + source, pins);
}

// The restore's command, and whether it asks the index.
void set_restore(Run &run, Kept &k, bool some_missing) {
    k.restore_cmd = restore_line(run, k, some_missing);
    k.from_index = some_missing && truthy(k.names);
}

// The restore's command in the environment it runs in: nothing of the user's pip settings
// but, from the index, where and how the index is reached.
void execute_restore(Run &run, py::handle method, const Kept &k) {
    py::object env = global(run.g, "utils").attr("restore_environment")(run.venv, k.from_index);
    execute_in(run, method, k.restore_cmd, env);
}

py::object restored_versions(Run &run, const Kept &k) {
    py::list versions;
    for (py::handle name : k.names) {
        versions.append(percent("%s %s", {name, version_in_listing(run, name)}));
    }
    return join(", ", versions);
}

// The restore the user can run by hand: absolute paths, so that it runs from any directory,
// and the activation joined with &&, so that a failed activation stops it.
py::object by_hand_line(Run &run, const Kept &k) {
    py::object line =
        global(run.g, "utils").attr("by_hand_restore")(k.restore_cmd, run.venv, k.from_index);
    if (!truthy(run.venv)) {
        return line;
    }
    py::object location = global(run.g, "os").attr("path").attr("abspath")(run.venv);
    py::object activate = activation_script(run.g, location);
    return percent("source %s && %s", {single_quoted(text_of(activate)), line});
}

// The same for a message after a failure, which nothing may replace: the restore command
// alone when the line cannot be made.
py::object by_hand(Run &run, const Kept &k) {
    try {
        return by_hand_line(run, k);
    } catch (...) {
        return k.restore_cmd;
    }
}

// pip's fetch of what the host's sources leave to it, wheels only; a failure they learn
// from (a requirement that only a source distribution satisfies, which the fetch then
// leaves out) is fetched again, any other stops the run. Nothing is fetched when every
// requirement is to be built.
void fetch_wheels(Run &run, const Kept &k) {
    py::object method = run.self.attr("_execute_cmd");
    py::object env = global(run.g, "utils").attr("fetch_environment")(run.venv);
    for (;;) {
        py::object wanted = k.sources.attr("next_fetch")();
        if (wanted.is_none()) {
            return;
        }
        py::object prefix = py::str(kFetchCmd) + shell_word(text_of(k.fetched)) + py::str(" ");
        for (py::handle word : k.sources.attr("fetch_options")()) {
            prefix = prefix + shell_word(word) + py::str(" ");
        }
        py::object line = requirement_line(prefix, wanted);
        try {
            execute_in(run, method, line, env);
            return;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception) || !truthy(k.sources.attr("learn")(e.value()))) {
                throw;
            }
        }
    }
}

// What a restore needs, from the plan: copies of what the installation replaces too, the
// restore's command and the names it restores, given to the report, and (with our own
// runner `own`) the checks of every command the window may need. Made again when the plan
// is made anew; a copy that cannot be kept is said once.
void plan_restore(Run &run, Kept &k, py::handle removed, const Context *own, py::handle said) {
    py::object replaced = k.transaction.attr("replaced");
    if (truthy(replaced)) {
        k.copies.attr("keep")(replaced);
    }
    k.names = copy_of(removed);
    for (py::handle name : replaced) {
        k.names.append(name);
    }
    py::object missing = k.copies.attr("missing");
    for (py::handle item : missing.attr("items")()) {
        py::object name, reason;
        unpack_pair(item, name, reason);
        const int known = said.is_none() ? 0 : PySequence_Contains(said.ptr(), name.ptr());
        if (known < 0) {
            throw py::error_already_set();
        }
        if (known == 0) {
            log(run.g, "warning", percent(kNoCopy, {name, reason}));
        }
    }
    set_restore(run, k, truthy(missing));
    k.restored = restored_versions(run, k);
    // The run's report holds what only the command knows: where the copies are and
    // how to put them back by hand.
    global(run.g, "utils").attr("report_restore")(k.directory, by_hand_line(run, k));
    if (own != nullptr) {
        // Every command the window may need could run.
        checked_line(own->globals, k.restore_cmd, run.venv);
        checked_line(own->globals, removal_line(py::str(kLeftoversCmd), k.names), run.venv);
    }
}

// Everything before the question that the transaction needs: the copies of what will be
// removed, pip's fetch of every pin, what the installation changes beyond the pins (copied
// too) and the lines that say so, and the checked restore. Nothing is changed in the
// environment; on any failure the copies are discarded.
Kept prepare(Run &run, py::handle requirements, const Context *own) {
    py::list removed;
    for (py::handle name : run.installed_pkgs) {
        removed.append(name);
    }
    py::object utils = global(run.g, "utils");
    Kept k;
    k.copies = utils.attr("keep_copies")(removed, run.venv);
    try {
        k.directory = k.copies.attr("directory");
        k.fetched = k.copies.attr("fetched");
        log(run.g, "info", kFetching);
        k.sources = utils.attr("sources")(run.venv, requirements, k.fetched);
        fetch_wheels(run, k);
        k.transaction =
            utils.attr("transaction")(run.venv, run.listing, removed, requirements, k.fetched);
        for (py::handle line : k.transaction.attr("plan_lines")()) {
            log(run.g, "info", line);
        }
        plan_restore(run, k, removed, own, py::none());
    } catch (...) {
        py::error_already_set failure = python_error_from_current();
        discard_quietly(k);
        throw failure;
    }
    return k;
}

// The update's owner enters `step` (it keeps the journal and the copies, and tells the
// report).
void enter(const Kept &k, const char *step) {
    k.transaction.attr("enter")(step);
}

// The same where a failure is already being raised: it stays the one the caller sees.
void enter_quietly(const Kept &k, const char *step) {
    try {
        enter(k, step);
    } catch (...) { // NOLINT(bugprone-empty-catch)
        // The failure being raised is what the caller must see.
    }
}

// A restore that did not happen, said with the command that does it by hand: from the
// copies while they are there, else from the index. `differences` is null unless the
// restore ran and the environment still differs.
void critical(Run &run, const Kept &k, const char *kept, const char *gone,
              py::handle differences = py::handle()) {
    try {
        py::object command = by_hand(run, k);
        const bool copies = truthy(k.transaction.attr("copies_kept")());
        py::object text;
        if (differences) {
            py::object what = join("; ", differences);
            text = percent(copies ? kept : gone, {what, k.directory, command});
        } else {
            text = percent(copies ? kept : gone, {k.directory, command});
        }
        log(run.g, "critical", text);
    } catch (...) { // NOLINT(bugprone-empty-catch)
        // The failure being raised is what the caller must see.
    }
}

// Before the copies are installed: a copy that is gone since they were kept is asked of
// the index instead, and the by-hand command says so too.
void check_copies(Run &run, Kept &k) {
    if (truthy(k.transaction.attr("copies_left")(k.names))) {
        return;
    }
    set_restore(run, k, true);
    global(run.g, "utils").attr("report_restore")(k.directory, by_hand(run, k));
}

// The names a restore removes first: what the failed installation left, from a reading of
// the environment; every name of the plan when the environment cannot be read.
py::object leftovers(Run &run, const Kept &k) {
    try {
        return k.transaction.attr("leftovers")(read_listing(run));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
    }
    py::list names = copy_of(k.names);
    for (py::handle name : k.transaction.attr("added")) {
        names.append(name);
    }
    for (py::handle name : run.resolved.attr("keys")()) {
        names.append(name);
    }
    return names;
}

// The one restore: removes what the failed installation left (distributions, then files a
// half-finished one wrote), installs the copies (none when nothing was removed or
// replaced), then reads the environment again; the previous packages are said to be
// restored only when it holds what it held before. The owner keeps the copies and the
// journal unless it worked. Nothing here replaces the failure the caller raises.
bool restore(Run &run, Kept &k, bool interrupted) {
    py::object differences;
    try {
        try {
            log(run.g, "warning", interrupted ? kInterruptedRestoring : kRestoring);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                throw; // Ctrl-C again: stop now
            }
        }
        enter(k, "restoring");
        py::object method = run.self.attr("_execute_cmd");
        py::object names = leftovers(run, k);
        bool removed = true;
        if (truthy(names)) {
            try {
                execute(run, method, removal_line(py::str(kLeftoversCmd), names));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) {
                    throw;
                }
                // pip cannot remove a half-written distribution (no RECORD yet): its files
                // are cleared below, and what pip left after it is removed then.
                removed = false;
            }
        }
        k.transaction.attr("clear_leftovers")();
        if (!removed) {
            py::object again = leftovers(run, k);
            if (truthy(again)) {
                execute(run, method, removal_line(py::str(kLeftoversCmd), again));
            }
        }
        if (truthy(k.names)) {
            check_copies(run, k);
            try {
                execute_restore(run, method, k);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) {
                    throw;
                }
                // pip may fail after it put everything back (a disk that filled while it
                // wrote its bytecode): the reading below, with every file of each restored
                // RECORD checked, says whether the environment is as it was.
            }
        }
        differences = k.transaction.attr("compare_restored")(read_listing(run));
    } catch (...) {
        py::error_already_set why = python_error_from_current();
        enter_quietly(k, "failed");
        if (why.matches(PyExc_KeyboardInterrupt)) {
            critical(run, k, kInterrupted, kInterruptedNoCopies);
        } else {
            critical(run, k, kNotRestored, kNotRestoredNoCopies);
        }
        return false;
    }
    if (truthy(differences)) {
        enter_quietly(k, "failed");
        critical(run, k, kDiffers, kDiffersNoCopies, differences);
        return false;
    }
    try {
        if (truthy(k.names)) {
            log(run.g, "warning", percent(kRestored, k.restored));
        } else {
            log(run.g, "warning", kRemovedAgain);
        }
    } catch (...) { // NOLINT(bugprone-empty-catch)
        // The restore worked; only its message was lost.
    }
    enter_quietly(k, "restored");
    return true;
}

// A failure inside the window: Ctrl-C and errors restore once; any other exit (SystemExit)
// only says how to restore.
void recover(Run &run, Kept &k, py::error_already_set &failure) {
    if (failure.matches(PyExc_KeyboardInterrupt)) {
        restore(run, k, true);
    } else if (failure.matches(PyExc_Exception)) {
        restore(run, k, false);
    } else {
        critical(run, k, kInterrupted, kInterruptedNoCopies);
    }
}

// The environment after the installation must hold every pin and nothing that was not
// planned; anything else is a failed installation.
void verify(Run &run, const Kept &k) {
    py::object problems = k.transaction.attr("check")(read_listing(run));
    if (truthy(problems)) {
        PyErr_SetObject(PyExc_RuntimeError, percent(kNotPlanned, join("; ", problems)).ptr());
        throw py::error_already_set();
    }
}

// A required package that has nothing pip may install would be removed and not put back:
// the host stops the run here, before the plan, and says which and why. The names without
// a version are those the plan skips; a legacy request pins every name it installs.
void check_required(Run &run, const Pins &pins) {
    if (pins.legacy || pins.without_version.size() == 0) {
        return;
    }
    py::object check = global(run.g, "utils").attr("check_required");
    py::object required = run.self.attr("REQUIRED_PACKAGES");
    py::object index = run.self.attr("CHECK_AVAILABLE_VERSIONS");
    py::object pre = run.args.attr("pre");
    check(pins.without_version, required, index, py::arg("pre") = pre, py::arg("venv") = run.venv);
}

// The question names the installed packages the plan breaks (the plan's lines said how).
void ask(Run &run, const Kept &k) {
    if (truthy(run.self.attr("ASK_CONFIRMATION")) && !truthy(run.args.attr("yes"))) {
        py::object dependents = k.transaction.attr("dependents");
        py::object question = truthy(dependents)
                                  ? percent(kQuestionDependents, join(", ", dependents))
                                  : py::str(kQuestion);
        py::object answer =
            global(run.g, "utils").attr("yes_or_no")(question, py::arg("default") = "no");
        if (!truthy(answer)) {
            log(run.g, "critical", "\nBye.");
            exit_orderly(run.g);
        }
    }
}

// After the yes, before the removal: pip builds the source distributions the plan named
// (which runs their code), then fetches everything again, wheels only, the built ones
// among them, and the plan is made anew from that fetch. What it shows anew (what a built
// distribution needs, another source distribution) is asked again; a build or a fetch
// that fails stops the run with nothing removed.
void build(Run &run, Kept &k, py::handle removed, const Context *own) {
    py::object method = run.self.attr("_execute_cmd");
    for (;;) {
        py::object wanted = k.sources.attr("take_builds")();
        if (!truthy(wanted)) {
            return;
        }
        log(run.g, "info", kBuilding);
        py::object built = k.sources.attr("built");
        py::object prefix = py::str(kBuildCmd) + shell_word(text_of(built)) + py::str(" ");
        // The build reads the installation's settings too (its own section is `[wheel]`).
        py::object env = global(run.g, "utils").attr("fetch_environment")(run.venv);
        execute_in(run, method, requirement_line(prefix, wanted), env);
        fetch_wheels(run, k);
        py::object said = copy_of(k.copies.attr("missing").attr("keys")());
        py::object lines = k.transaction.attr("replan")();
        for (py::handle line : lines) {
            log(run.g, "info", line);
        }
        plan_restore(run, k, removed, own, said);
        if (truthy(lines)) {
            ask(run, k);
        }
    }
}

// The installation's command: the built wheels among what pip may take.
py::object installation(Run &run, const Kept &k, py::handle wanted) {
    py::object prefix = run.self.attr("PIP_INSTALL_CMD");
    for (py::handle word : k.sources.attr("install_options")()) {
        prefix = prefix + shell_word(word) + py::str(" ");
    }
    return requirement_line(prefix, wanted);
}

} // namespace

void reinstall(Run &run, py::handle extra_requirements) {
    const bool had_packages = truthy(run.installed_pkgs);
    Pins pins = plan_pins(run);
    check_required(run, pins);
    if (had_packages) {
        log(run.g, "info", "\n... and updated with:");
        // A legacy request installs other names than it looked up: the table shows those.
        run.self.attr("_print_pkg_versions")(pins.legacy ? py::object(pins.table)
                                                         : run.pkg_versions);
    } else {
        log(run.g, "info", "\nThe following packages will be installed:");
        run.self.attr("_print_pkg_versions")(pins.table);
    }
    warn_skipped(run, pins);
    name_legacy_leftovers(run, pins);
    py::list wanted = requirements(pins, extra_requirements);

    py::object method = run.self.attr("_execute_cmd");
    Context own{};
    const bool ours = bound_context(method, run.self, kExecuteCmd, own);
    py::object removal = removal_line(run.self.attr("PIP_UNINSTALL_CMD"), run.installed_pkgs);
    if (ours && had_packages) {
        checked_line(own.globals, removal, run.venv); // refused: nothing kept, nothing removed
    }
    // With --if-needed the host ends the run here, before pip's fetch, when the environment
    // already holds every target and nothing else would change.
    global(run.g, "utils")
        .attr("end_if_up_to_date")(run.venv, run.listing, run.installed_pkgs, wanted);
    Kept kept = prepare(run, wanted, ours ? &own : nullptr);
    try {
        ask(run, kept);
        build(run, kept, run.installed_pkgs, ours ? &own : nullptr);
        if (had_packages) {
            log(run.g, "warning", "Uninstalling existing packages...");
        }
    } catch (...) {
        py::error_already_set failure = python_error_from_current();
        discard_quietly(kept); // nothing was removed: the copies are not needed
        throw failure;
    }

    // The window opens with the first change: the removal, or the installation into an
    // environment with no product package. The owner makes the copies and the journal
    // durable first; a journal that cannot be written stops the update with nothing
    // changed, an interrupt once it is written is inside the window.
    const char *first = had_packages ? "removal" : "installation";
    try {
        enter(kept, first);
    } catch (...) {
        py::error_already_set failure = python_error_from_current();
        if (truthy(kept.transaction.attr("written"))) {
            recover(run, kept, failure);
        } else {
            discard_quietly(kept);
        }
        throw failure;
    }
    try {
        if (had_packages) {
            execute(run, method, removal);
            log(run.g, "warning", "Installing new packages...");
            enter(kept, "installation");
        }
        execute(run, method, installation(run, kept, wanted));
        verify(run, kept);
    } catch (...) {
        py::error_already_set failure = python_error_from_current();
        recover(run, kept, failure);
        throw failure;
    }
    // Installed as planned: the journal and the copies go (an interrupt from here on ends
    // a run whose environment is already the new one).
    enter(kept, "verified");
    // What the verification found the update broke of what installed packages require: the
    // ending says it instead of the plain one.
    py::object conflicts = kept.transaction.attr("conflicts");
    if (truthy(conflicts)) {
        log(run.g, "warning", percent(kDoneConflicts, join("\n  ", conflicts)));
    } else if (had_packages) {
        log(run.g, "info", "\nDone! Enjoy!");
    }
}

// The restore of an update that was interrupted in an earlier process: the same one restore,
// from what that run's journal kept (its listing before, the names it removed and
// replaced, its copies and its transaction), run through `command`.
bool restore_interrupted(py::handle g, py::handle command, py::handle venv, py::handle listing,
                         py::handle names, py::handle transaction, py::handle copies) {
    Run run{};
    run.g = g;
    run.self = command;
    run.args = py::none();
    run.venv = py::reinterpret_borrow<py::object>(venv);
    run.env = py::none();
    run.listing = py::reinterpret_borrow<py::object>(listing);
    py::dict all_pkgs;
    for (py::handle record : listing) {
        all_pkgs[record["name"]] = record;
    }
    run.all_pkgs = std::move(all_pkgs);
    run.resolved = py::dict();
    Kept k;
    k.copies = py::reinterpret_borrow<py::object>(copies);
    k.directory = k.copies.attr("directory");
    k.transaction = py::reinterpret_borrow<py::object>(transaction);
    k.names = copy_of(names);
    set_restore(run, k, truthy(k.copies.attr("missing")));
    k.restored = restored_versions(run, k);
    global(g, "utils").attr("report_restore")(k.directory, by_hand_line(run, k));
    py::object method = command.attr("_execute_cmd");
    Context own{};
    if (bound_context(method, command, kExecuteCmd, own)) {
        checked_line(own.globals, k.restore_cmd, run.venv);
        checked_line(own.globals, removal_line(py::str(kLeftoversCmd), k.names), run.venv);
    }
    return restore(run, k, false);
}

} // namespace quarn::update
