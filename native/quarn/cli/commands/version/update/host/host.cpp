// The module's view of its globals and of the host: name lookups at the moment of use,
// the module logger, and the few Python operations the procedure spells out.
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

// For API calls that return a new reference, or null with the Python error already set.
py::object steal_or_throw(PyObject *o) {
    if (o == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(o);
}

} // namespace

// Searches the module's dictionary only, not the builtins. The result is an owned reference, so it
// outlives a rebinding of the name during use.
py::object global(py::handle g, const char *name) {
    PyObject *value = PyDict_GetItemWithError(g.ptr(), py::str(name).ptr());
    if (value == nullptr) {
        // Null without an error means the name is absent; with one, the lookup itself failed and
        // that error is kept.
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        }
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

void log(py::handle g, const char *level, py::handle text) {
    // `level` is the name of the logger's method. The logger is looked up at each message, so a
    // replaced one takes effect at once.
    global(g, "logger").attr(level)(text);
}

void log(py::handle g, const char *level, const char *text) {
    log(g, level, py::str(text));
}

bool truthy(py::handle o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

bool equals(py::handle a, py::handle b) {
    return truthy(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

// Asks for != itself and does not negate equals(), because a Python type may define the two
// independently.
bool differs(py::handle a, py::handle b) {
    return truthy(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

bool less_than(py::handle a, py::handle b) {
    return truthy(steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)));
}

py::object text_of(py::handle o) {
    return steal_or_throw(PyObject_Str(o.ptr()));
}

py::object concat(py::handle a, py::handle b) {
    return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

// The items must be str, or Python raises TypeError. The separator stands only between items, and
// no items give an empty string.
py::object join(const char *sep, py::handle items) {
    return steal_or_throw(PyUnicode_Join(py::str(sep).ptr(), items.ptr()));
}

py::object iterate(py::handle iterable) {
    return steal_or_throw(PyObject_GetIter(iterable.ptr()));
}

py::object items_of(py::handle mapping) {
    return iterate(mapping.attr("items")());
}

py::object next_item(py::handle iterator) {
    // Null means either the end or a failure, and only the error indicator tells them apart. At
    // the end the caller gets an empty object, which tests as false.
    PyObject *item = PyIter_Next(iterator.ptr());
    if (item == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(item);
}

// `first, second = item`, with the interpreter's own texts for a wrong shape.
void unpack_pair(py::handle item, py::object &first, py::object &second) {
    PyObject *it = PyObject_GetIter(item.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(item.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    auto iterator = py::reinterpret_steal<py::object>(it);
    first = next_item(iterator);
    // The iterator is not asked again once it has ended, so the count in the error is 0 or 1.
    second = first ? next_item(iterator) : py::object();
    if (!second) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                     first ? 1 : 0);
        throw py::error_already_set();
    }
    // A third item has to be requested to notice that there are too many. By then both outputs are
    // already set, so a caller must not use them after an exception.
    if (next_item(iterator)) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
}

// Never returns. The SystemExit travels as a C++ exception, so when the user declines, reinstall
// still catches it and discards the copies before the command ends.
void exit_orderly(py::handle g) {
    global(g, "sys").attr("exit")(0);
    // An exit that returned must still end the command: nothing after it may run.
    PyErr_SetObject(PyExc_SystemExit, py::int_(0).ptr());
    throw py::error_already_set();
}

} // namespace quarn::update
