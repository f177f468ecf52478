// The plan, the question, the removal and the installation of the pinned targets.
//
//     if installed_pkgs:
//         logger.info("\n... and updated with:")
//         self._print_pkg_versions(pkg_versions)
//     if self.ASK_CONFIRMATION and not args.yes:
//         if not utils.yes_or_no("Are you sure you want to continue", default="no"):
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
//     if installed_pkgs:
//         logger.info("\nDone! Enjoy!")
//
// Every word is quoted for the shell, a legacy pin never reads "None", and once the
// removal has reached the runner a failure puts the previous versions back (or says
// exactly how to), so an environment is never left without its product.
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

py::object pin(py::handle name, py::handle version) {
    return concat(concat(text_of(name), py::str("==")), text_of(version));
}

// "prefix 'a' 'b'": each requirement in single quotes.
py::object requirement_line(py::handle prefix, py::handle requirements) {
    py::list quoted;
    py::object it = iterate(requirements);
    while (py::object requirement = next_item(it)) {
        quoted.append(single_quoted(text_of(requirement)));
    }
    return concat(prefix, join(" ", quoted));
}

py::object removal_line(Run &run) {
    py::list words;
    py::object it = iterate(run.installed_pkgs);
    while (py::object name = next_item(it)) {
        words.append(shell_word(name));
    }
    return concat(run.self.attr("PIP_UNINSTALL_CMD"), join(" ", words));
}

// The installed versions, pinned, as they were before the removal.
py::object restore_line(Run &run) {
    py::list pins;
    py::object it = iterate(run.installed_pkgs);
    while (py::object name = next_item(it)) {
        pins.append(pin(name, run.installed_pkgs[name]["version"]));
    }
    return requirement_line(run.self.attr("PIP_INSTALL_CMD"), pins);
}

// Runs `cmd` with `self._execute_cmd(cmd, venv)`. When that is our own runner it is called
// directly, so that `reached` tells whether the host's runner was reached at all (a refused
// command ran nothing); a replacement is taken to have reached it.
void execute(Run &run, py::handle cmd, bool *reached) {
    py::object method = run.self.attr("_execute_cmd");
    Context own{};
    if (bound_context(method, run.self, kExecuteCmd, own)) {
        execute_cmd(own.globals, cmd, run.venv, py::none(), reached);
        return;
    }
    if (reached != nullptr) {
        *reached = true;
    }
    method(cmd, run.venv);
}

bool legacy_request(Run &run, py::handle requested) {
    const int is_version = PyObject_IsInstance(requested.ptr(), global(run.g, "Version").ptr());
    if (is_version < 0) {
        throw py::error_already_set();
    }
    return is_version == 1 && less_than(requested, global(run.g, "BRASK_VERSION_BRACKET_BUG"));
}

py::list legacy_pins(Run &run, py::handle requested) {
    py::object resolved = run.packages_to_check;
    auto pinned = [&](py::handle name) {
        py::object version = resolved.attr("get")(name, requested);
        // A name the index found nothing for is pinned to the request, never to "None".
        return pin(name,
                   version.is_none() ? py::reinterpret_borrow<py::object>(requested) : version);
    };
    py::list pkgs;
    py::object it = iterate(global(run.g, "OLD_BRASK_PACKAGES"));
    while (py::object name = next_item(it)) {
        pkgs.append(pinned(name));
    }
    if (PyList_Insert(pkgs.ptr(), 0, pinned(run.self.attr("QUARN_DISTRO_NAME")).ptr()) < 0) {
        throw py::error_already_set();
    }
    pkgs.append(concat(py::str("dravik=="), text_of(requested)));
    return pkgs;
}

py::list resolved_pins(Run &run) {
    py::list pkgs;
    py::list without_version;
    py::object items = items_of(run.packages_to_check);
    while (py::object item = next_item(items)) {
        py::object name, version;
        unpack_pair(item, name, version);
        if (truthy(version)) {
            pkgs.append(pin(name, version));
        } else if (version.is_none()) {
            without_version.append(name);
        }
    }
    if (without_version.size() > 0) {
        log(run.g, "warning",
            concat(concat(py::str("\nThe following packages do not have a matching version and "
                                  "were skipped:\n\n"),
                          join("\n  ", without_version)),
                   py::str("\n")));
    }
    return pkgs;
}

void install(Run &run, py::handle extra_requirements) {
    py::object requested = run.args.attr("version");
    py::list pkgs =
        legacy_request(run, requested) ? legacy_pins(run, requested) : resolved_pins(run);
    if (truthy(extra_requirements)) {
        py::object it = iterate(extra_requirements);
        while (py::object requirement = next_item(it)) {
            pkgs.append(requirement);
        }
    }
    execute(run, requirement_line(run.self.attr("PIP_INSTALL_CMD"), pkgs), nullptr);
}

// After a failure between the removal and the end of the installation: put the previous
// versions back, or tell the user the command that does.
void recover(Run &run, py::error_already_set &failure, py::handle restore_cmd) {
    auto by_hand = [&]() -> py::object {
        try {
            return truthy(run.venv) ? wrap_for_venv(run.g, restore_cmd, run.venv)
                                    : py::reinterpret_borrow<py::object>(restore_cmd);
        } catch (py::error_already_set &) {
            return py::reinterpret_borrow<py::object>(restore_cmd);
        }
    };
    auto critical = [&](const char *why) {
        try {
            log(run.g, "critical", concat(py::str(why), by_hand()));
        } catch (py::error_already_set &) {
            // The original failure is what the caller must see.
        }
    };
    if (!failure.matches(PyExc_Exception)) {
        critical("\nThe update was interrupted. To restore the previous packages, run:\n");
        return;
    }
    try {
        log(run.g, "warning", "\nThe update failed; restoring the previous packages...");
        execute(run, restore_cmd, nullptr);
    } catch (py::error_already_set &) {
        critical("\nThe previous packages could not be restored. To restore them, run:\n");
    }
}

} // namespace

void reinstall(Run &run, py::handle extra_requirements) {
    const bool had_packages = truthy(run.installed_pkgs);
    if (had_packages) {
        log(run.g, "info", "\n... and updated with:");
        run.self.attr("_print_pkg_versions")(run.pkg_versions);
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

    bool reached = false; // the removal has reached the host's runner
    py::object restore_cmd;
    try {
        if (had_packages) {
            restore_cmd = restore_line(run);
            py::object removal = removal_line(run);
            log(run.g, "warning", "Uninstalling existing packages...");
            execute(run, removal, &reached);
            log(run.g, "warning", "Installing new packages...");
        }
        install(run, extra_requirements);
    } catch (py::error_already_set &failure) {
        if (had_packages && reached) {
            recover(run, failure, restore_cmd);
        }
        throw;
    }
    if (had_packages) {
        log(run.g, "info", "\nDone! Enjoy!");
    }
}

} // namespace quarn::update
