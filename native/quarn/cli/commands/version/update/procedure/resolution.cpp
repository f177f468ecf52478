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
//                             "\nAvailable versions: %s" % (
//                                 args.version,
//                                 ", ".join(available_pkgs[self.QUARN_DISTRO_NAME])))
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
    for (py::handle item : resolved.attr("items")()) {
        py::object name, version;
        unpack_pair(item, name, version);
        if (!version.is_none()) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void report_unavailable(Run &run, py::handle index) {
    py::object query = index.attr("get_all_available_versions");
    py::list distro;
    distro.append(run.self.attr("QUARN_DISTRO_NAME"));
    py::object available =
        query(distro, py::arg("pre") = run.args.attr("pre"), py::arg("venv") = run.venv);
    // The tuple's values in Python's order: the request, then the joined versions.
    py::object requested = run.args.attr("version");
    py::object versions = join(", ", available[run.self.attr("QUARN_DISTRO_NAME")]);
    log(run.g, "critical",
        percent("Provided version does not exist or is not available: %s"
                "\nAvailable versions: %s",
                {requested, versions}));
    exit_orderly(run.g);
}

} // namespace

void resolve_targets(Run &run) {
    log(run.g, "info", "\nFetching package list... (it may take some time)");
    py::object index = run.self.attr("CHECK_AVAILABLE_VERSIONS");
    const bool latest = !differs(run.args.attr("version"), py::str("latest"));
    // The answer has a field of its own; the names asked about stay in packages_to_check.
    py::object lookup = index.attr("get_latest_version");
    if (latest) {
        run.resolved = lookup(run.packages_to_check, py::arg("pre") = run.args.attr("pre"),
                              py::arg("venv") = run.venv);
    } else {
        py::object requested = run.args.attr("version");
        py::object pre = run.args.attr("pre");
        run.resolved = lookup(run.packages_to_check, py::arg("version") = requested,
                              py::arg("pre") = pre, py::arg("venv") = run.venv);
        if (!any_available(run.resolved)) {
            report_unavailable(run, index);
        }
    }

    py::dict pkg_versions;
    for (py::handle item : run.resolved.attr("items")()) {
        py::object name, version;
        unpack_pair(item, name, version);
        if (!truthy(version)) {
            continue;
        }
        py::dict record;
        record["version"] = latest ? percent("latest (%s)", version) : version;
        pkg_versions[name] = record;
    }
    run.pkg_versions = std::move(pkg_versions);
}

} // namespace quarn::update
