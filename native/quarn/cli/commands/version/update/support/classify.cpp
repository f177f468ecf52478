// Which installed distributions belong to the product, and which edition a name is.
//
//     def _is_quarn_package(self, pkg):
//         if pkg in self.REQUIRED_PACKAGES + self.OPTIONAL_PACKAGES + self.EXTERNAL_PACKAGES:
//             return True
//         if any([pkg.startswith(p + ".") for p in
//                 self.REQUIRED_PACKAGES + self.OPTIONAL_PACKAGES + self.EXTERNAL_PACKAGES]):
//             return True
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

py::object product_names(py::handle self) {
    // Each operand is read before the additions, left to right.
    py::object required = self.attr("REQUIRED_PACKAGES");
    py::object optional = self.attr("OPTIONAL_PACKAGES");
    py::object external = self.attr("EXTERNAL_PACKAGES");
    return required + optional + external;
}

bool starts_with(py::handle name, py::handle prefix) {
    return truthy(name.attr("startswith")(prefix));
}

} // namespace

py::object is_quarn_package(py::handle self, py::handle pkg) {
    const int listed = PySequence_Contains(product_names(self).ptr(), pkg.ptr());
    if (listed < 0) {
        throw py::error_already_set();
    }
    if (listed == 1) {
        return py::bool_(true);
    }
    // Every listed name is tested, as the list of results is built before it is looked at.
    bool below = false;
    py::object names = product_names(self);
    for (py::handle p : names) {
        if (starts_with(pkg, p + py::str("."))) {
            below = true;
        }
    }
    return below ? py::object(py::bool_(true)) : py::object(py::none());
}

bool is_internal_edition_name(py::handle name) {
    return starts_with(name, py::str("velk"));
}

bool is_external_edition_name(py::handle name) {
    if (equals(name, py::str("quarn.contrib"))) {
        return false;
    }
    return starts_with(name, py::str("quarn"));
}

py::object is_quarn_package_impl(const Context &, py::handle args, py::handle kwargs) {
    static const char *const names[] = {"self", "pkg"};
    const auto a = parse_arguments<2>(args, kwargs, "_is_quarn_package", names);
    return is_quarn_package(a[0], a[1]);
}

} // namespace quarn::update
