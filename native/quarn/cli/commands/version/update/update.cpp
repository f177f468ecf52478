// Module entry: the definition handed to the importer and the execute step.
#include "quarn/cli/commands/version/update/update.hpp"

#include <initializer_list>

namespace quarn::update {
namespace {

// `import name`, or `from name import fromlist...`, absolute, through the import machinery.
py::object import_module(py::handle g, const char *name, py::handle fromlist) {
    // Level 0 makes the import absolute. A non-empty `fromlist` makes the call return the module
    // at the end of the dotted name: "packaging.version" with ("Version",) gives
    // `packaging.version`, where None would give the top package `packaging`.
    return steal(PyImport_ImportModuleLevelObject(py::str(name).ptr(), g.ptr(), nullptr,
                                                  fromlist.ptr(), 0));
}

// One name of a `from` import: the attribute, else an already imported submodule, else the
// ImportError the interpreter gives.
py::object import_from(py::handle module, const char *name) {
    PyObject *value = PyObject_GetAttrString(module.ptr(), name);
    if (value != nullptr) {
        return py::reinterpret_steal<py::object>(value);
    }
    // Only a missing attribute leads to the fallback; another error raised by the lookup reaches
    // the importer unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    py::object package = module.attr("__name__");
    py::object full = package + py::str(".") + py::str(name);
    // For `utils` from `quarn.cli` the key is "quarn.cli.utils". The dictionary returns a borrowed
    // reference, hence `reinterpret_borrow` below, while the attribute above was a new reference
    // and is stolen.
    PyObject *loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
    if (loaded != nullptr) {
        return py::reinterpret_borrow<py::object>(loaded);
    }
    // Null means either an absent key or a failed lookup, and only the error indicator tells them
    // apart.
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // A module may have no `__file__`; `origin` is then an empty object, which selects the
    // "unknown location" text and a None path.
    PyObject *path = PyObject_GetAttrString(module.ptr(), "__file__");
    if (path == nullptr) {
        PyErr_Clear();
    }
    auto origin = py::reinterpret_steal<py::object>(path);
    py::object message =
        steal(origin ? PyUnicode_FromFormat("cannot import name '%s' from %R (%S)", name,
                                            package.ptr(), origin.ptr())
                     : PyUnicode_FromFormat("cannot import name '%s' from %R (unknown location)",
                                            name, package.ptr()));
    PyErr_SetImportError(message.ptr(), package.ptr(), origin ? origin.ptr() : Py_None);
    throw py::error_already_set();
}

void from_import(py::handle g, const char *module, std::initializer_list<const char *> names) {
    py::list requested;
    for (const char *name : names) {
        requested.append(name);
    }
    // The names go along as the fromlist so that `imported` is the named module itself and not its
    // top package. They are then bound one at a time, so a failure on a later name leaves the
    // earlier ones in the globals.
    py::object imported = import_module(g, module, py::tuple(requested));
    for (const char *name : names) {
        g[py::str(name)] = import_from(imported, name);
    }
}

void exec_module(py::handle module) {
    py::handle g = PyModule_GetDict(module.ptr());
    init_state(module);
    py::none nothing;
    g["sys"] = import_module(g, "sys", nothing);
    g["json"] = import_module(g, "json", nothing);
    g["os"] = import_module(g, "os", nothing);
    g["logging"] = import_module(g, "logging", nothing);
    from_import(g, "packaging.version", {"Version"});
    from_import(g, "quarn.cli", {"utils"});
    from_import(g, "quarn.cli.base", {"Subcommand"});
    from_import(g, "quarn.cli.commands.version.check_available", {"CheckAvailableVersions"});
    from_import(g, "quarn.package_data",
                {"get_required_packages", "get_brask_legacy_packages", "get_optional_packages"});
    // From here on the values are computed from globals bound above, so these lines must stay
    // after the imports; otherwise `global` raises NameError.
    g["logger"] = global(g, "logging").attr("getLogger")(global(g, "__name__"));
    g["BRASK_VERSION_BRACKET_BUG"] = global(g, "Version")("19.7");
    g["OLD_BRASK_PACKAGES"] = global(g, "get_brask_legacy_packages")();
    // The runner iterates over this string, so each character is its own test: a command holding
    // any one of the three is refused with ValueError.
    g["ILLEGAL_CMD_CHARACTERS"] = "&;$";
    // Comes last, so that every global set above is already bound when the class is created.
    g["VersionUpdateCommand"] = create_command_class(g, module);
}

int exec_update(PyObject *module) {
    // An exec slot reports success as 0 and failure as -1 with a Python exception set; no C++
    // exception may cross into the interpreter.
    return catch_shell(-1, [&] {
        exec_module(module);
        return 0;
    });
}

// `check_environment(location)`: the host refuses a location with the runner's own checks
// before it locks or runs anything there.
PyObject *check_environment(PyObject *module, PyObject *location) {
    return catch_shell<PyObject *>(nullptr, [&] {
        // A falsy location, such as None or an empty string, passes without any check and yields
        // None.
        check_location(PyModule_GetDict(module), location);
        return py::none().release().ptr();
    });
}

// `restore_interrupted(command, location, listing, names, transaction, copies)`: the host's
// recovery of an update whose process ended inside its window.
PyObject *restore_interrupted_call(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    return catch_shell<PyObject *>(nullptr, [&] {
        // METH_FASTCALL hands over a bare array and its length, so the count must be checked
        // before `args[0]` to `args[5]` are read.
        if (nargs != 6) {
            PyErr_Format(PyExc_TypeError, "restore_interrupted() takes 6 arguments (%zd given)",
                         nargs);
            throw py::error_already_set();
        }
        const bool restored = restore_interrupted(PyModule_GetDict(module), args[0], args[1],
                                                  args[2], args[3], args[4], args[5]);
        // False is an ordinary result; a failure is a null return with an exception set.
        return py::bool_(restored).release().ptr();
    });
}

// The fastcall function has a different signature from PyCFunction, so its entry is cast through
// `void (*)()`, and its METH_FASTCALL flag must match the real signature. The null entry ends the
// table.
PyMethodDef update_methods[] = {
    {"check_environment", check_environment, METH_O,
     "check_environment($module, location, /)\n--\n\n"
     "Raise FileNotFoundError, as the command's runner would before each command, unless\n"
     "the location is a virtual environment whose own scripts run its own pip3."},
    {"restore_interrupted",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(restore_interrupted_call)),
     METH_FASTCALL,
     "restore_interrupted($module, command, location, listing, names, transaction, copies, /)\n"
     "--\n\n"
     "Put back, through the command's runner, what an interrupted update removed or\n"
     "replaced: its leftovers removed, its copies installed, the environment compared with\n"
     "the listing before it. True when it holds that listing again."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot update_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_update)},
    {0, nullptr},
};

// A non-negative `m_size` is required for multi-phase initialisation; the interpreter allocates
// that much state for each module object before running the exec slot.
PyModuleDef update_module = {
    /* m_base */ PyModuleDef_HEAD_INIT,
    /* m_name */ "update",
    /* m_doc */ nullptr,
    /* m_size */ sizeof(State),
    /* m_methods */ update_methods,
    /* m_slots */ update_slots,
    /* m_traverse */ nullptr,
    /* m_clear */ nullptr,
    /* m_free */ free_state,
};

} // namespace
} // namespace quarn::update

// The one exported symbol. PyMODINIT_FUNC alone does not set default visibility on 3.8.
extern "C" PYBIND11_EXPORT PyObject *PyInit_update(void) {
    // Returns the definition, not a finished module: the import machinery creates the module
    // object from it and then runs `exec_update`.
    return PyModuleDef_Init(&quarn::update::update_module);
}
