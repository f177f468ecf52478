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

constexpr Text kListNames[] = {Text::kRequiredPackages, Text::kOptionalPackages,
                               Text::kExternalPackages};

// The three lists (required, optional, external), read in the order the expression reads
// them.
using Lists = std::array<py::object, 3>;

Lists read_lists(py::handle self, const State &state) {
    Lists lists;
    for (size_t i = 0; i < lists.size(); ++i) {
        lists[i] = attribute(self, state, kListNames[i]);
    }
    return lists;
}

py::object concatenated(const Lists &l) {
    return l[0] + l[1] + l[2];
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
    for (const py::object &list : l) {
        if (!PyList_CheckExact(list.ptr())) {
            return false;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            if (!is_exact_text(PyList_GET_ITEM(list.ptr(), i))) {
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
    for (const py::object &list : l) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            if (test(pkg, PyList_GET_ITEM(list.ptr(), i))) {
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

// The class attribute `name` where the generic lookup finds it along the class's MRO
// (borrowed), or nullptr; `known` is false where a class on the way keeps its attributes
// out of reach (a static built-in type on 3.12 and later).
PyObject *class_attribute(PyTypeObject *type, PyObject *name, bool &known) {
    known = false;
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict == nullptr) {
            return nullptr;
        }
        PyObject *found = PyDict_GetItemWithError(dict, name);
        if (found != nullptr) {
            known = true;
            return found;
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    known = true;
    return nullptr;
}

PyObject *own_entry(py::handle dict, py::handle name) {
    if (!dict) {
        return nullptr;
    }
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), name.ptr());
    if (found == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return found;
}

bool starts_with(py::handle name, const char *prefix) {
    return truthy(name.attr("startswith")(py::str(prefix)));
}

} // namespace

// The generic attribute lookup runs no code for a class attribute that is no descriptor,
// for a value in the instance's own dict (unless a data descriptor of the class comes
// first), and for our own method, whose binding is ours. Anything else (a property, an
// override in the instance or a subclass, a class with its own lookup) is left to the
// lookup at every call.
ProductTest::ProductTest(py::handle self, py::handle method_name) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return;
    }
    py::object dict;
    if (PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr)) {
        dict = steal(d);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear(); // no instance dict: the class alone answers
    } else {
        throw py::error_already_set();
    }
    bool known = false;
    PyObject *method = class_attribute(type, method_name.ptr(), known);
    Context own{};
    if (!known || method == nullptr || !own_context(method, kIsQuarnPackage, own) ||
        own.state == nullptr || own_entry(dict, method_name) != nullptr) {
        return;
    }
    Lists lists;
    for (size_t i = 0; i < lists.size(); ++i) {
        py::handle name = (*own.state)[kListNames[i]];
        PyObject *entry = class_attribute(type, name.ptr(), known);
        if (!known || (entry != nullptr && Py_TYPE(entry)->tp_descr_set != nullptr)) {
            return;
        }
        PyObject *value = own_entry(dict, name);
        if (value == nullptr) {
            if (entry == nullptr || Py_TYPE(entry)->tp_descr_get != nullptr) {
                return;
            }
            value = entry;
        }
        lists[i] = py::reinterpret_borrow<py::object>(value);
    }
    if (!plain(lists)) {
        return;
    }
    lists_ = std::move(lists);
    fixed_ = true;
}

bool ProductTest::applies(PyObject *name) const {
    return fixed_ && is_exact_text(name);
}

bool ProductTest::operator()(PyObject *name) const {
    return any_plain(lists_, name, text_equal) || any_plain(lists_, name, below);
}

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
