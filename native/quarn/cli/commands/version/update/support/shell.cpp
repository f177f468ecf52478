// Shell quoting for the command lines the module builds from outside input: installed
// names and versions come from the environment's metadata and the package index, and the
// location from the caller, so none of them may change what a command runs.
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

bool is_safe_char(Py_UCS4 c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
        return true;
    default:
        return false;
    }
}

py::object require_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str instance, %.80s found",
                     Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text.ptr()) < 0) {
        throw py::error_already_set();
    }
#endif
    return py::reinterpret_borrow<py::object>(text);
}

py::object replace(py::handle text, const char *old, const char *replacement) {
    return steal(
        PyUnicode_Replace(text.ptr(), py::str(old).ptr(), py::str(replacement).ptr(), -1));
}

} // namespace

py::object single_quoted(py::handle text) {
    py::object s = require_text(text);
    return py::str("'") + replace(s, "'", "'\"'\"'") + py::str("'");
}

py::object shell_word(py::handle text) {
    py::object s = require_text(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    const int kind = PyUnicode_KIND(s.ptr());
    const void *data = PyUnicode_DATA(s.ptr());
    bool safe = n > 0;
    for (Py_ssize_t i = 0; i < n && safe; ++i) {
        safe = is_safe_char(PyUnicode_READ(kind, data, i));
    }
    return safe ? s : single_quoted(s);
}

// For text placed between double quotes: only \ " $ and ` keep a meaning there.
py::object escape_double_quoted(py::handle text) {
    py::object s = replace(require_text(text), "\\", "\\\\");
    s = replace(s, "\"", "\\\"");
    s = replace(s, "$", "\\$");
    return replace(s, "`", "\\`");
}

} // namespace quarn::update
