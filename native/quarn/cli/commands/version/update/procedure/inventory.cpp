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

// The Name a listed distribution's own metadata gives it, from the host's places (an old
// pip lists `quarn-core` for `quarn.core`); the listed name where the host found none.
py::object spelling_of(py::handle places, py::handle name) {
    py::object found = places.attr("get")(name);
    if (found.is_none()) {
        return py::reinterpret_borrow<py::object>(name);
    }
    py::object spelt, place;
    unpack_pair(found, spelt, place);
    return spelt;
}

// What the classification knows of one listing: each listed name's spelling and the
// listed name of each canonical name (pip compares names canonically).
struct Names {
    py::dict spelt;     // listed name -> its metadata spelling
    py::dict canonical; // canonical name -> listed name
    py::object canon;   // utils.canonical_name
};

// {n: all_pkgs[n] for n in all_pkgs if self._is_quarn_package(spelt[n]) or
// canon(spelt[n]) in catalogue}. The method sees the name as the distribution's metadata
// spells it, so that the dotted rule holds whatever pip lists; a name that is a catalogue
// name's canonically is the product's too. Nobody else holds `all_pkgs`, so its table is
// walked in place. While the spellings are exact str and the method is plainly ours, no
// code of anyone else runs in the test and nothing it makes can start a collection, so the
// method and its lists stay what they were at the start; the first other name goes back to
// the lookup at each call for the rest of the pass.
py::dict product_packages(Run &run, const py::dict &all_pkgs, py::handle places, Names &names) {
    py::handle self = run.self;
    py::handle method_name = (*run.state)[Text::kIsQuarnPackage];
    // Read in the order of `a + b + c` (C++ leaves the order of operands open).
    py::object lists = run.self.attr("REQUIRED_PACKAGES");
    lists = lists + run.self.attr("OPTIONAL_PACKAGES");
    lists = lists + run.self.attr("EXTERNAL_PACKAGES");
    py::set catalogue;
    for (py::handle p : lists) {
        catalogue.add(names.canon(p));
    }
    py::dict installed;
    const ProductTest fixed(self, method_name);
    bool use_fixed = true;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(all_pkgs.ptr(), &pos, &key, &value)) {
        auto name = py::reinterpret_borrow<py::object>(key);
        auto record = py::reinterpret_borrow<py::object>(value);
        py::object spelt = spelling_of(places, name);
        py::object canonical = names.canon(spelt);
        store(names.spelt, name, spelt);
        store(names.canonical, canonical, name);
        use_fixed = use_fixed && fixed.applies(spelt.ptr());
        const bool product = use_fixed ? fixed(spelt.ptr()) : is_product(self, method_name, spelt);
        if (!product && !catalogue.contains(canonical)) {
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
void leave_outside_alone(Run &run, py::handle places, py::dict &installed) {
    py::list names;
    for (auto item : installed) {
        names.append(item.first);
    }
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

// Whether a predicate on names holds for any installed product package, read as its
// metadata spells it; as filter() into a list, it sees every name, each looked up in turn.
bool any_spelt(py::handle installed, const Names &names, bool (*predicate)(py::handle)) {
    bool found = false;
    for (py::handle name : installed) {
        if (predicate(names.spelt[name])) {
            found = true;
        }
    }
    return found;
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
    py::object utils = global(run.g, "utils");
    // Where each listed distribution lives and how its metadata spells it: one reading of
    // the environment's directories for the whole listing.
    py::object places = py::dict();
    if (all_pkgs.size() > 0) {
        py::list listed;
        for (auto item : all_pkgs) {
            listed.append(item.first);
        }
        places = utils.attr("where_installed")(listed, run.venv);
    }
    Names names;
    names.canon = utils.attr("canonical_name");
    py::dict installed = product_packages(run, all_pkgs, places, names);
    leave_outside_alone(run, places, installed);
    run.installed_pkgs = installed;
    run.all_pkgs = all_pkgs;
    run.canonical = names.canonical;

    const bool velk_installed = any_spelt(installed, names, is_internal_edition_name);
    const bool quarn_installed = any_spelt(installed, names, is_external_edition_name);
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
            py::object listed = listed_name(run, name);
            if (listed.is_none()) {
                continue;
            }
            const int found = PySequence_Contains(installed.ptr(), listed.ptr());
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

py::object listed_name(const Run &run, py::handle name) {
    return run.canonical.attr("get")(global(run.g, "utils").attr("canonical_name")(name));
}

} // namespace quarn::update
