// Which installed distributions belong to the product, and which edition a name is.
//
//     def _is_quarn_package(self, pkg):
//         if pkg in self.REQUIRED_PACKAGES + self.OPTIONAL_PACKAGES + self.EXTERNAL_PACKAGES:
//             return True
//         if any([pkg.startswith(p + ".") for p in
//                 self.REQUIRED_PACKAGES + self.OPTIONAL_PACKAGES + self.EXTERNAL_PACKAGES]):
//             return True
//
// The test runs once for every installed distribution, so it has a fast path for what it
// nearly always sees: an exact str name and three exact lists of exact str names. Then no
// code of anyone else can run while it compares, and the two concatenated lists, the
// `p + "."` texts and the list of startswith() results cannot be seen by anyone: it compares
// the characters in place. Anything else (a subclass, another sequence, a name that is not
// a str) takes the faithful path, which makes each of those objects and calls as the Python.
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

py::object attribute(py::handle self, const State &state, Text name) {
    return steal(PyObject_GetAttr(self.ptr(), state[name].ptr()));
}

// The three lists, read in the order the expression reads them.
struct Lists {
    py::object required, optional, external;
};

Lists read_lists(py::handle self, const State &state) {
    py::object required = attribute(self, state, Text::kRequiredPackages);
    py::object optional = attribute(self, state, Text::kOptionalPackages);
    py::object external = attribute(self, state, Text::kExternalPackages);
    return {required, optional, external};
}

py::object concatenated(const Lists &l) {
    return l.required + l.optional + l.external;
}

bool is_exact_text(PyObject *o) {
    if (!PyUnicode_CheckExact(o)) {
        return false;
    }
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) < 0) {
        throw py::error_already_set();
    }
#endif
    return true;
}

// Three exact lists of exact str: nothing a comparison with them does can run other code.
bool plain(const Lists &l) {
    for (const py::object *list : {&l.required, &l.optional, &l.external}) {
        if (!PyList_CheckExact(list->ptr())) {
            return false;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list->ptr()); ++i) {
            if (!is_exact_text(PyList_GET_ITEM(list->ptr(), i))) {
                return false;
            }
        }
    }
    return true;
}

// `pkg == p` or `pkg.startswith(p + ".")` for an exact str `pkg` and `p`.
bool text_equal(PyObject *pkg, PyObject *p) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    return pkg == p || (PyUnicode_GET_LENGTH(pkg) == n && PyUnicode_Tailmatch(pkg, p, 0, n, -1));
}

bool below(PyObject *pkg, PyObject *p) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    return PyUnicode_GET_LENGTH(pkg) > n && PyUnicode_READ_CHAR(pkg, n) == '.' &&
           PyUnicode_Tailmatch(pkg, p, 0, n, -1) == 1;
}

template <typename Test> bool any_plain(const Lists &l, PyObject *pkg, Test test) {
    for (const py::object *list : {&l.required, &l.optional, &l.external}) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list->ptr()); ++i) {
            if (test(pkg, PyList_GET_ITEM(list->ptr(), i))) {
                return true;
            }
        }
    }
    return false;
}

bool listed(const Lists &l, py::handle pkg) {
    if (is_exact_text(pkg.ptr()) && plain(l)) {
        return any_plain(l, pkg.ptr(), text_equal);
    }
    const int found = PySequence_Contains(concatenated(l).ptr(), pkg.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// The list of results is built in full before any() looks at it, one truth test at a time.
bool listed_below(const Lists &l, py::handle pkg, const State &state) {
    if (is_exact_text(pkg.ptr()) && plain(l)) {
        return any_plain(l, pkg.ptr(), below);
    }
    py::list results;
    for (py::handle p : concatenated(l)) {
        // pkg.startswith is looked up before p + "." is made, as Python evaluates a call.
        py::object startswith = pkg.attr(state[Text::kStartswith]);
        py::object prefix = p + state[Text::kDot];
        results.append(startswith(prefix));
    }
    for (py::handle result : results) {
        if (truthy(result)) {
            return true;
        }
    }
    return false;
}

bool starts_with(py::handle name, const char *prefix) {
    return truthy(name.attr("startswith")(py::str(prefix)));
}

} // namespace

bool is_quarn_package(const State &state, py::handle self, py::handle pkg) {
    if (listed(read_lists(self, state), pkg)) {
        return true;
    }
    return listed_below(read_lists(self, state), pkg, state);
}

bool is_internal_edition_name(py::handle name) {
    return starts_with(name, "velk");
}

bool is_external_edition_name(py::handle name) {
    if (equals(name, py::str("quarn.contrib"))) {
        return false;
    }
    return starts_with(name, "quarn");
}

py::object is_quarn_package_impl(const Context &ctx, py::handle args, py::handle kwargs) {
    static const char *const names[] = {"self", "pkg"};
    const auto a = parse_arguments<2>(args, kwargs, "_is_quarn_package", names);
    return is_quarn_package(state_of(ctx), a[0], a[1]) ? py::object(py::bool_(true))
                                                       : py::object(py::none());
}

} // namespace quarn::update
