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

// `record["name"]`; for an exact dict straight from its table (the same lookup, without
// making the bound method and the call).
py::object name_of(py::handle record, py::handle key) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *value = PyDict_GetItemWithError(record.ptr(), key.ptr());
        if (value == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_SetObject(PyExc_KeyError, key.ptr());
            }
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
    }
    return steal(PyObject_GetItem(record.ptr(), key.ptr()));
}

void store(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// `all_pkgs[pkg["name"]] = pkg` for each record; an exact list is walked by index, which is
// what its iterator does.
py::dict by_name(py::handle listing, py::handle key) {
    py::dict all_pkgs;
    if (PyList_CheckExact(listing.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing.ptr()); ++i) {
            auto record = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(listing.ptr(), i));
            store(all_pkgs, name_of(record, key), record);
        }
        return all_pkgs;
    }
    for (py::handle record : listing) {
        store(all_pkgs, name_of(record, key), record);
    }
    return all_pkgs;
}

// `self._is_quarn_package(name)`, looked up at each call; our own method is called directly.
bool is_product(py::handle self, py::handle method_name, py::handle name) {
    py::object method = steal(PyObject_GetAttr(self.ptr(), method_name.ptr()));
    Context own{};
    if (bound_context(method, self, kIsQuarnPackage, own) && own.state != nullptr) {
        return is_quarn_package(*own.state, self, name);
    }
    return truthy(method(name));
}

// {n: all_pkgs[n] for n in all_pkgs if self._is_quarn_package(n)}. Nobody else holds
// `all_pkgs`, so its table is walked in place; an exact str name's hash is kept in the str,
// so the lookup of its record again could not be seen, and is left out. While the names
// are exact str and the method is plainly ours, no code of anyone else runs and nothing
// the pass makes can start a collection (no finalizer either), so the method and its lists
// stay what they were at the start; the first other name goes back to the lookup at each
// call for the rest of the pass.
py::dict product_packages(py::handle self, const py::dict &all_pkgs, py::handle method_name) {
    py::dict installed;
    const ProductTest fixed(self, method_name);
    bool use_fixed = true;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(all_pkgs.ptr(), &pos, &key, &value)) {
        auto name = py::reinterpret_borrow<py::object>(key);
        auto record = py::reinterpret_borrow<py::object>(value);
        use_fixed = use_fixed && fixed.applies(key);
        if (!(use_fixed ? fixed(key) : is_product(self, method_name, name))) {
            continue;
        }
        if (!PyUnicode_CheckExact(name.ptr())) {
            record = all_pkgs[name];
        }
        store(installed, name, record);
    }
    return installed;
}

// Leaves out of `installed` the product distributions that live outside the environment's
// own site-packages (the user site, a base interpreter's): pip would not remove them, so
// they are named as left alone instead.
void leave_outside_alone(Run &run, py::dict &installed) {
    if (installed.size() == 0) {
        return;
    }
    py::list names;
    for (auto item : installed) {
        names.append(item.first);
    }
    py::object places = global(run.g, "utils").attr("where_installed")(names, run.venv);
    py::list alone;
    for (py::handle name : names) {
        py::object found = places.attr("get")(name);
        if (found.is_none()) {
            continue;
        }
        py::object spelt, place;
        unpack_pair(found, spelt, place);
        if (!truthy(place)) {
            continue;
        }
        alone.append(percent("  %s %s (%s)", {name, installed[name]["version"], place}));
        if (PyDict_DelItem(installed.ptr(), name.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    if (alone.size() > 0) {
        log(run.g, "warning",
            py::str("\nLeft alone, since they are outside the environment:\n") +
                join("\n", alone));
    }
}

} // namespace

py::object read_listing(Run &run) {
    py::object output = run.self.attr("_execute_cmd")(
        py::arg("cmd") = kListingCmd, py::arg("venv") = run.venv, py::arg("env") = run.env);
    return global(run.g, "json").attr("loads")(output);
}

void take_inventory(Run &run) {
    py::object listing = read_listing(run);
    run.listing = listing;

    const State &state = *run.state;
    py::dict all_pkgs = by_name(listing, state[Text::kName]);
    py::dict installed = product_packages(run.self, all_pkgs, state[Text::kIsQuarnPackage]);
    leave_outside_alone(run, installed);
    run.installed_pkgs = installed;
    run.all_pkgs = all_pkgs;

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
        optional = std::move(present);
    }
    run.packages_to_check = required + optional;
}

} // namespace quarn::update
