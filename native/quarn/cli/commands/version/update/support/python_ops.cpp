// Python operations the procedure spells out, the module's globals, and the one catch shell.
//
// Each helper here is the exact Python operation it is named after. pybind11 is used
// wherever its own operation is exactly that (`a + b`, `a < b`, `iter(o)`, truth); a helper
// exists only where pybind11's nearest operation differs from Python's, as said on each.
#include "quarn/cli/commands/version/update/update.hpp"

#include <new>

namespace quarn::update {

// pybind11's reinterpret_steal takes a null pointer as it is; every caller here must throw.
py::object steal(PyObject *o) {
    if (o == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(o);
}

void set_python_error_from_current() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        // The collaborator's own exception object goes back to the caller unchanged.
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error(); // pybind11's own errors name their Python type
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in the update command");
    }
}

py::error_already_set python_error_from_current() {
    set_python_error_from_current();
    return py::error_already_set();
}

// A global as the Python name lookup finds it: pybind11's `g[name]` would raise KeyError,
// where a missing global is a NameError.
py::object global(py::handle g, const char *name) {
    PyObject *value = PyDict_GetItemWithError(g.ptr(), py::str(name).ptr());
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        }
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// `logger.<level>(text)`, the module logger looked up at each use (a host service, not an
// operation pybind11 could have).
void log(py::handle g, const char *level, py::handle text) {
    global(g, "logger").attr(level)(text);
}

void log(py::handle g, const char *level, const char *text) {
    log(g, level, py::str(text));
}

// The truth test: pybind11's bool_ conversion is PyObject_IsTrue (its `cast<bool>()` is not:
// it refuses objects that only define __len__), named for how the procedure reads.
bool truthy(py::handle o) {
    return static_cast<bool>(py::bool_(py::reinterpret_borrow<py::object>(o)));
}

// `a == b` and `a != b`: pybind11's equal()/not_equal() go through PyObject_RichCompareBool,
// which answers for the same object without calling __eq__/__ne__; Python's operators do not.
bool equals(py::handle a, py::handle b) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

bool differs(py::handle a, py::handle b) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

// `str(o)`: pybind11's py::str(o) keeps a str subclass as it is, without its __str__.
py::object text_of(py::handle o) {
    return steal(PyObject_Str(o.ptr()));
}

// `sep.join(items)`: pybind11 has no join.
py::object join(const char *sep, py::handle items) {
    return steal(PyUnicode_Join(py::str(sep).ptr(), items.ptr()));
}

// `format % operand`: pybind11's str::format() is str.format, not `%`, whose rules differ
// (a tuple operand, "%r", a missing or extra value).
py::object percent(const char *format, py::handle operand) {
    return steal(PyUnicode_Format(py::str(format).ptr(), operand.ptr()));
}

py::object percent(const char *format, std::initializer_list<py::handle> operands) {
    py::tuple values(operands.size());
    size_t i = 0;
    for (py::handle operand : operands) {
        values[i++] = py::reinterpret_borrow<py::object>(operand);
    }
    return percent(format, values);
}

// `first, second = item`, with the interpreter's own texts for a wrong shape: pybind11's
// tuple casts accept only sequences and word their errors differently.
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
    auto next = [&]() {
        PyObject *value = PyIter_Next(iterator.ptr());
        if (value == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(value);
    };
    first = next();
    second = first ? next() : py::object();
    if (!second) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                     first ? 1 : 0);
        throw py::error_already_set();
    }
    if (next()) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
}

// `sys.exit(0)`, which ends the command even when a replaced exit returns.
void exit_orderly(py::handle g) {
    global(g, "sys").attr("exit")(0);
    // An exit that returned must still end the command: nothing after it may run.
    PyErr_SetObject(PyExc_SystemExit, py::int_(0).ptr());
    throw py::error_already_set();
}

} // namespace quarn::update
