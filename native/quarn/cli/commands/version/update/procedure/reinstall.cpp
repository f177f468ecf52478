// The plan, the question, the removal and the installation of the pinned targets.
//
//     if installed_pkgs:
//         logger.info("\n... and updated with:")
//         self._print_pkg_versions(pkg_versions)
//     else:
//         logger.info("\nThe following packages will be installed:")
//         self._print_pkg_versions({n: {"version": v} for n, v in <the pins below>})
//     if self.ASK_CONFIRMATION and not args.yes:
//         if not utils.yes_or_no("Are you sure you want to continue", default="no"):
//             logger.critical("\nBye.")
//             sys.exit(0)
//     if installed_pkgs:
//         copies = utils.keep_copies(list(installed_pkgs), venv)
//         for name, reason in copies.missing.items():
//             logger.warning("No local copy of %s can be kept (%s); ..." % (name, reason))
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
//     if installed_pkgs:
//         logger.info("\nDone! Enjoy!")
//         copies.discard()
//
// Every word is quoted for the shell and a legacy pin never reads "None". The removal is
// checked by the runner's own checks before anything is kept or removed; from the moment
// the removal is handed to `self._execute_cmd` to the end of the installation (the window)
// any failure puts the previous versions back from the local copies, or says exactly how
// to, so an environment is never left without its product.
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

constexpr const char *kNoCopy = "No local copy of %s can be kept (%s); if the update fails it "
                                "is restored from the index.";
constexpr const char *kRestoring = "\nThe update failed; restoring the previous packages...";
constexpr const char *kInterruptedRestoring =
    "interrupted: restoring the previous packages; Ctrl-C again to stop now";
constexpr const char *kRestored = "The previous packages were restored: %s";
constexpr const char *kInterrupted =
    "\nThe update was interrupted. Local copies of the previous packages are kept in %s; to "
    "restore them, run:\n%s";
constexpr const char *kNotRestored =
    "\nThe previous packages could not be restored. Local copies of them are kept in %s; to "
    "restore them, run:\n%s";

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

py::object removal_line(Run &run, py::handle prefix) {
    py::list words;
    for (py::handle name : run.installed_pkgs) {
        words.append(shell_word(name));
    }
    return prefix + join(" ", words);
}

// The requirements to install, and the same pins as a table for the plan.
struct Pins {
    py::list pkgs;
    py::dict table; // name -> {"version": version}
    py::list without_version;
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

// `method(cmd, venv)`; our own runner is called directly.
void execute(Run &run, py::handle method, py::handle cmd) {
    Context own{};
    if (bound_context(method, run.self, kExecuteCmd, own)) {
        execute_cmd(own.globals, cmd, run.venv, py::none());
        return;
    }
    method(cmd, run.venv);
}

void install(Run &run, const Pins &pins, py::handle extra_requirements) {
    py::list pkgs = pins.pkgs;
    if (truthy(extra_requirements)) {
        for (py::handle requirement : extra_requirements) {
            pkgs.append(requirement);
        }
    }
    py::object method = run.self.attr("_execute_cmd");
    py::object prefix = run.self.attr("PIP_INSTALL_CMD");
    execute(run, method, requirement_line(prefix, pkgs));
}

// The local copies of the installed distributions, and everything a restore needs, made
// before the removal: after it nothing but the restore's own calls may run.
struct Copies {
    py::object copies; // what utils.keep_copies returned
    py::object directory;
    py::object restore_cmd;
    py::object restored; // "quarn 21.1.0, quarn.alpha 21.1.0"
};

void discard_quietly(const Copies &c) {
    try {
        c.copies.attr("discard")();
    } catch (...) { // NOLINT(bugprone-empty-catch)
        // The failure being raised is what the caller must see.
    }
}

// The previous versions, pinned, from the copies; from the index too when some are missing.
py::object restore_line(Run &run, py::handle directory, bool some_missing) {
    py::list pins;
    for (py::handle name : run.installed_pkgs) {
        py::object version = run.installed_pkgs[name]["version"];
        pins.append(pin(name, version));
    }
    py::object prefix = run.self.attr("PIP_INSTALL_CMD");
    py::object source = percent(some_missing ? "--no-deps --find-links %s "
                                             : "--no-deps --no-index --find-links %s ",
                                shell_word(text_of(directory)));
    return requirement_line(prefix + source, pins);
}

py::object restored_versions(Run &run) {
    py::list versions;
    for (py::handle name : run.installed_pkgs) {
        py::object version = run.installed_pkgs[name]["version"];
        versions.append(percent("%s %s", {name, version}));
    }
    return join(", ", versions);
}

Copies keep_copies(Run &run, const Context *own) {
    py::list names;
    for (py::handle name : run.installed_pkgs) {
        names.append(name);
    }
    Copies c;
    c.copies = global(run.g, "utils").attr("keep_copies")(names, run.venv);
    try {
        c.directory = c.copies.attr("directory");
        py::object missing = c.copies.attr("missing");
        for (py::handle item : missing.attr("items")()) {
            py::object name, reason;
            unpack_pair(item, name, reason);
            log(run.g, "warning", percent(kNoCopy, {name, reason}));
        }
        c.restore_cmd = restore_line(run, c.directory, truthy(missing));
        if (own != nullptr) {
            checked_line(own->globals, c.restore_cmd, run.venv); // a restore that could run
        }
        c.restored = restored_versions(run);
    } catch (...) {
        py::error_already_set failure = python_error_from_current();
        discard_quietly(c); // nothing was removed: the copies are not needed
        throw failure;
    }
    return c;
}

// The restore the user can run by hand: absolute paths, so that it runs from any directory,
// and the activation joined with &&, so that a failed activation stops it.
py::object by_hand(Run &run, const Copies &c) {
    try {
        if (!truthy(run.venv)) {
            return c.restore_cmd;
        }
        py::object location = global(run.g, "os").attr("path").attr("abspath")(run.venv);
        py::object activate = activation_script(run.g, location);
        return percent("source %s && %s", {single_quoted(text_of(activate)), c.restore_cmd});
    } catch (...) {
        return c.restore_cmd;
    }
}

void critical(Run &run, const char *message, const Copies &c) {
    try {
        py::object command = by_hand(run, c);
        log(run.g, "critical", percent(message, {c.directory, command}));
    } catch (...) { // NOLINT(bugprone-empty-catch)
        // The failure being raised is what the caller must see.
    }
}

// Puts the previous versions back once and says how it went; the copies are kept unless
// it worked. Nothing here replaces the failure the caller raises again.
void restore(Run &run, const Copies &c, bool interrupted) {
    try {
        try {
            log(run.g, "warning", interrupted ? kInterruptedRestoring : kRestoring);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_KeyboardInterrupt)) {
                throw; // Ctrl-C again: stop now
            }
        }
        py::object method = run.self.attr("_execute_cmd");
        execute(run, method, c.restore_cmd);
    } catch (...) {
        py::error_already_set why = python_error_from_current();
        critical(run, why.matches(PyExc_KeyboardInterrupt) ? kInterrupted : kNotRestored, c);
        return;
    }
    try {
        log(run.g, "warning", percent(kRestored, c.restored));
    } catch (...) { // NOLINT(bugprone-empty-catch)
        // The restore worked; only its message was lost.
    }
    discard_quietly(c);
}

// A failure inside the window: Ctrl-C and errors restore once; any other exit (SystemExit)
// only says how to restore.
void recover(Run &run, const Copies &c, py::error_already_set &failure) {
    if (failure.matches(PyExc_KeyboardInterrupt)) {
        restore(run, c, true);
    } else if (failure.matches(PyExc_Exception)) {
        restore(run, c, false);
    } else {
        critical(run, kInterrupted, c);
    }
}

} // namespace

void reinstall(Run &run, py::handle extra_requirements) {
    const bool had_packages = truthy(run.installed_pkgs);
    Pins planned;
    if (had_packages) {
        log(run.g, "info", "\n... and updated with:");
        run.self.attr("_print_pkg_versions")(run.pkg_versions);
    } else {
        // Nothing is removed, so the plan is what will be installed: shown before the question.
        planned = plan_pins(run);
        log(run.g, "info", "\nThe following packages will be installed:");
        run.self.attr("_print_pkg_versions")(planned.table);
        warn_skipped(run, planned);
    }
    if (truthy(run.self.attr("ASK_CONFIRMATION")) && !truthy(run.args.attr("yes"))) {
        py::object answer =
            global(run.g, "utils")
                .attr("yes_or_no")("Are you sure you want to continue", py::arg("default") = "no");
        if (!truthy(answer)) {
            log(run.g, "critical", "\nBye.");
            exit_orderly(run.g);
        }
    }
    if (!had_packages) {
        install(run, planned, extra_requirements);
        return;
    }

    py::object method = run.self.attr("_execute_cmd");
    Context own{};
    const bool ours = bound_context(method, run.self, kExecuteCmd, own);
    py::object removal = removal_line(run, run.self.attr("PIP_UNINSTALL_CMD"));
    if (ours) {
        checked_line(own.globals, removal, run.venv); // refused: nothing kept, nothing removed
    }
    Copies copies = keep_copies(run, ours ? &own : nullptr);
    try {
        log(run.g, "warning", "Uninstalling existing packages...");
    } catch (...) {
        py::error_already_set failure = python_error_from_current();
        discard_quietly(copies);
        throw failure;
    }

    try {
        // The window: from the moment the removal is handed to the runner.
        execute(run, method, removal);
        log(run.g, "warning", "Installing new packages...");
        Pins pins = plan_pins(run);
        warn_skipped(run, pins);
        install(run, pins, extra_requirements);
    } catch (...) {
        py::error_already_set failure = python_error_from_current();
        recover(run, copies, failure);
        throw failure;
    }

    try {
        log(run.g, "info", "\nDone! Enjoy!");
    } catch (...) {
        py::error_already_set failure = python_error_from_current();
        discard_quietly(copies); // installed: the copies are not needed
        throw failure;
    }
    copies.copies.attr("discard")();
}

} // namespace quarn::update
