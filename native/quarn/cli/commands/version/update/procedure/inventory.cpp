// The installed product packages, the mixed-edition warning, the removal table and the
// names whose target versions are looked up.
//
//     output = self._execute_cmd(cmd="pip3 list --disable-pip-version-check --format json",
//                                venv=venv, env=env)
//     all_pkgs = {}
//     for pkg in json.loads(output):
//         all_pkgs[pkg["name"]] = pkg
//     installed_pkgs = {n: all_pkgs[n] for n in all_pkgs if self._is_quarn_package(n)}
//     velk_installed = len(list(filter(is_internal_edition_name, installed_pkgs))) > 0
//     quarn_installed = len(list(filter(is_external_edition_name, installed_pkgs))) > 0
//     if velk_installed and quarn_installed:
//         logger.warning(...); logger.warning(...)
//     if installed_pkgs:
//         logger.info("\n\nThe following packages will be removed:")
//         self._print_pkg_versions(installed_pkgs)
//     packages_to_check = self.REQUIRED_PACKAGES + [
//         p for p in self.OPTIONAL_PACKAGES if venv or p in installed_pkgs]
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

// The predicate sees every name, as filter() into a list would apply it.
bool any_name(py::handle names, bool (*predicate)(py::handle)) {
    bool found = false;
    for (py::handle name : names) {
        if (predicate(name)) {
            found = true;
        }
    }
    return found;
}

} // namespace

void take_inventory(Run &run) {
    py::object output = run.self.attr("_execute_cmd")(
        py::arg("cmd") = "pip3 list --disable-pip-version-check --format json",
        py::arg("venv") = run.venv, py::arg("env") = run.env);
    py::object listing = global(run.g, "json").attr("loads")(output);

    py::dict all_pkgs;
    for (py::handle record : listing) {
        all_pkgs[py::object(record["name"])] = record;
    }

    py::dict installed;
    for (auto item : all_pkgs) {
        if (truthy(run.self.attr("_is_quarn_package")(item.first))) {
            installed[item.first] = item.second;
        }
    }
    run.installed_pkgs = installed;

    const bool velk_installed = any_name(installed, is_internal_edition_name);
    const bool quarn_installed = any_name(installed, is_external_edition_name);
    if (velk_installed && quarn_installed) {
        log(run.g, "warning", "Inconsistencies detected in this environment!");
        log(run.g, "warning", "Both velk (internal) and quarn (external) packages are present. ");
    }

    if (installed.size() > 0) {
        log(run.g, "info", "\n\nThe following packages will be removed:");
        run.self.attr("_print_pkg_versions")(installed);
    }

    py::object required = run.self.attr("REQUIRED_PACKAGES");
    py::object optional = run.self.attr("OPTIONAL_PACKAGES");
    if (!truthy(run.venv)) {
        py::list present;
        for (py::handle name : optional) {
            const int found = PySequence_Contains(installed.ptr(), name.ptr());
            if (found < 0) {
                throw py::error_already_set();
            }
            if (found == 1) {
                present.append(name);
            }
        }
        optional = present;
    }
    run.packages_to_check = required + optional;
}

} // namespace quarn::update
