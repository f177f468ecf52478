// The target version of every package to check, through the version index.
//
//     logger.info("\nFetching package list... (it may take some time)")
//     index = self.CHECK_AVAILABLE_VERSIONS
//     if args.version != "latest":
//         packages_to_check = index.get_latest_version(
//             packages_to_check, version=args.version, pre=args.pre, venv=venv)
//         if all(v is None for _, v in packages_to_check.items()):
//             available_pkgs = index.get_all_available_versions(
//                 [self.QUARN_DISTRO_NAME], pre=args.pre, venv=venv)
//             logger.critical("Provided version does not exist or is not available: %s"
//                             "\nAvailable versions: %s" % (args.version, ", ".join(...)))
//             sys.exit(0)
//         pkg_versions = {n: {"version": v} for n, v in packages_to_check.items() if v}
//     else:
//         packages_to_check = index.get_latest_version(packages_to_check, pre=args.pre, venv=venv)
//         pkg_versions = {n: {"version": "latest (%s)" % v}
//                         for n, v in packages_to_check.items() if v}
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

// The first version that is not None makes the request available (even an empty one).
bool any_available(py::handle resolved) {
    py::object items = items_of(resolved);
    while (py::object item = next_item(items)) {
        py::object name, version;
        unpack_pair(item, name, version);
        if (!version.is_none()) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void report_unavailable(Run &run) {
    py::list distro;
    distro.append(run.self.attr("QUARN_DISTRO_NAME"));
    py::object available =
        run.self.attr("CHECK_AVAILABLE_VERSIONS")
            .attr("get_all_available_versions")(distro, py::arg("pre") = run.args.attr("pre"),
                                                py::arg("venv") = run.venv);
    py::object versions = available[run.self.attr("QUARN_DISTRO_NAME")];
    py::object message =
        concat(concat(py::str("Provided version does not exist or is not available: "),
                      text_of(run.args.attr("version"))),
               concat(py::str("\nAvailable versions: "), join(", ", versions)));
    log(run.g, "critical", message);
    exit_orderly(run.g);
}

} // namespace

void resolve_targets(Run &run) {
    log(run.g, "info", "\nFetching package list... (it may take some time)");
    const bool latest = !differs(run.args.attr("version"), py::str("latest"));
    py::object lookup = run.self.attr("CHECK_AVAILABLE_VERSIONS").attr("get_latest_version");
    if (latest) {
        run.packages_to_check =
            lookup(run.packages_to_check, py::arg("pre") = run.args.attr("pre"),
                   py::arg("venv") = run.venv);
    } else {
        run.packages_to_check =
            lookup(run.packages_to_check, py::arg("version") = run.args.attr("version"),
                   py::arg("pre") = run.args.attr("pre"), py::arg("venv") = run.venv);
        if (!any_available(run.packages_to_check)) {
            report_unavailable(run);
        }
    }

    py::dict pkg_versions;
    py::object items = items_of(run.packages_to_check);
    while (py::object item = next_item(items)) {
        py::object name, version;
        unpack_pair(item, name, version);
        if (!truthy(version)) {
            continue;
        }
        py::dict record;
        record["version"] =
            latest ? concat(concat(py::str("latest ("), text_of(version)), py::str(")")) : version;
        pkg_versions[name] = record;
    }
    run.pkg_versions = pkg_versions;
}

} // namespace quarn::update
