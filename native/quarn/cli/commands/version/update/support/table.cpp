// The Package/Version table, one INFO record per rendered line.
//
//     def _print_pkg_versions(self, pkgs):
//         header = ["Package", "Version"]
//         data = [[name, pkgs[name]["version"]] for name in sorted(pkgs.keys())]
//         for line in utils.format_table(data, header):
//             logger.info(line)
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {

void print_pkg_versions(py::handle g, py::handle pkgs) {
    py::list header;
    header.append(py::str("Package"));
    header.append(py::str("Version"));

    py::object keys = steal(PyMapping_Keys(pkgs.ptr()));
    // sorted(): a new list, whatever kind of sequence keys() gave.
    py::object names = steal(PySequence_List(keys.ptr()));
    if (PyList_Sort(names.ptr()) < 0) {
        throw py::error_already_set();
    }
    // Every row is built before anything is rendered, so a bad record logs nothing.
    py::list data;
    for (py::handle name : names) {
        py::list row;
        row.append(name);
        row.append(pkgs[name]["version"]);
        data.append(row);
    }
    py::object lines = global(g, "utils").attr("format_table")(data, header);
    for (py::handle line : lines) {
        log(g, "info", line);
    }
}

py::object print_pkg_versions_impl(const Context &ctx, py::handle args, py::handle kwargs) {
    static const char *const names[] = {"self", "pkgs"};
    const auto a = parse_arguments<2>(args, kwargs, "_print_pkg_versions", names);
    print_pkg_versions(ctx.globals, a[1]);
    return py::none();
}

} // namespace quarn::update
