// The command class, made the way a class statement makes it.
//
//     class VersionUpdateCommand(Subcommand):
//         name = "update"
//         help = "update current Quarn installation to another version"
//         description = "..."
//         QUARN_DISTRO_NAME = "quarn"
//         PIP_INSTALL_CMD = "pip3 install --disable-pip-version-check "
//         PIP_UNINSTALL_CMD = "pip3 uninstall --yes "
//         ASK_CONFIRMATION = True
//         QUARN_PACKAGES = get_required_packages()
//         OPTIONAL_PACKAGES = get_optional_packages()
//         EXTERNAL_PACKAGES = ["quarn"]
//         CHECK_AVAILABLE_VERSIONS = CheckAvailableVersions
//         PROXIES = {}
//
//         def __init__(self, *args, **kwargs):
//             super().__init__(*args, **kwargs)
//             self.REQUIRED_PACKAGES = self.QUARN_PACKAGES
//             self.parser.add_argument("version", ...)
//             self.parser.add_argument("--yes", ...)
//             self.parser.add_argument("--pre", ...)
//         def _is_quarn_package(self, pkg): ...
//         def run(self, args, proxy=None, extra_requirements=None): ...
//         def _execute_cmd(self, cmd, venv, env=None): ...
//         def _print_pkg_versions(self, pkgs): ...
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

constexpr const char *kDescription =
    "\n    Upgrade or downgrade this Quarn installation (virtual environment) to a\n"
    "    different version.\n"
    "\n"
    "Note:\n"
    "    if the currently installed version is already the latest version, it\n"
    "    will be uninstalled, and re-installed again for 'safety'\n"
    "    ";

// Splits the raw call arguments into `self` and the rest, runs the base initialiser with the rest,
// and only then reads `self.parser`. `kwargs` is null when the call had no keywords.
py::object init_impl(const Context &ctx, py::handle args, py::handle kwargs) {
    // (self, *args, **kwargs): `self` may come by position or, alone, by keyword.
    py::object self;
    py::tuple rest;
    py::dict options = kwargs ? py::reinterpret_borrow<py::dict>(kwargs) : py::dict();
    const Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    if (given > 0) {
        // With arguments (cmd, 1, 2), `self` is cmd and the slice from 1 to 3 is (1, 2); with cmd
        // alone the slice is an empty tuple.
        self = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
        rest = steal(PyTuple_GetSlice(args.ptr(), 1, given));
        if (options.contains("self")) {
            PyErr_Format(PyExc_TypeError, "%s.__init__() got multiple values for argument 'self'",
                         kClassName);
            throw py::error_already_set();
        }
    } else if (options.contains("self")) {
        // A copy: the caller's mapping stays as it was.
        options = steal(PyDict_Copy(options.ptr()));
        // `self` takes its own reference before the key is deleted. The key has to go, or the base
        // initialiser, already bound to `self`, would get it a second time as a keyword.
        self = options["self"];
        if (PyDict_DelItemString(options.ptr(), "self") < 0) {
            throw py::error_already_set();
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s.__init__() missing 1 required positional argument: 'self'", kClassName);
        throw py::error_already_set();
    }
    // The class is null until set_function_class has run, so an initialiser called while the class
    // is still being built ends here.
    if (!ctx.cls) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
        throw py::error_already_set();
    }

    // This is super(cls, self) with the defining class, not the type of `self`: for a subclass
    // instance the latter would find this same initialiser again and recurse without end.
    py::object parent = steal(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject *>(&PySuper_Type), ctx.cls.ptr(), self.ptr(), nullptr));
    py::object base_init = parent.attr("__init__");
    steal(
        PyObject_Call(base_init.ptr(), rest.ptr(), options.size() > 0 ? options.ptr() : nullptr));

    // Both names refer to one object, so a change made in place through either shows through the
    // other. The lookup goes through `self`, so a subclass's own QUARN_PACKAGES is the one used.
    self.attr("REQUIRED_PACKAGES") = self.attr("QUARN_PACKAGES");
    self.attr("parser").attr("add_argument")(
        "version", py::arg("help") = "version of Quarn to update to\n(default: latest)",
        py::arg("nargs") = "?", py::arg("default") = "latest", py::arg("metavar") = "[VERSION]");
    self.attr("parser").attr("add_argument")(
        "--yes", py::arg("dest") = "yes", py::arg("default") = false,
        py::arg("action") = "store_true",
        py::arg("help") = "Do not prompt for yes/no confirmation");
    self.attr("parser").attr("add_argument")(
        "--pre", py::arg("dest") = "pre", py::arg("default") = false,
        py::arg("action") = "store_true",
        py::arg("help") = "Install pre-release and development versions");
    return py::none();
}

// Function objects store the address of such a record and own_context compares it, so a record
// needs static storage and must not be copied.
const MethodDef kInit = {"__init__", "(self, *args, **kwargs)", init_impl};
const MethodDef kRun = {"run", "(self, args, proxy=None, extra_requirements=None)", run_impl};
const MethodDef kPrintPkgVersions = {"_print_pkg_versions", "(self, pkgs)",
                                     print_pkg_versions_impl};

// The metaclass a class statement with these bases would use.
py::object metaclass_for(py::handle bases) {
    // For a base whose metaclass is abc.ABCMeta: type is not a subtype of ABCMeta, but ABCMeta is
    // one of type, so it becomes the winner. Equal types count as subtypes and leave the winner
    // alone.
    PyTypeObject *winner = &PyType_Type;
    for (py::handle base : bases) {
        PyTypeObject *candidate = Py_TYPE(base.ptr());
        if (PyType_IsSubtype(winner, candidate)) {
            continue;
        }
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        // Neither type derives from the other. A base that is not a class, a function for example,
        // ends here too, because its type is unrelated to type.
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(winner));
}

py::object prepare_namespace(py::handle meta, py::handle name, py::handle bases) {
    PyObject *prepare = PyObject_GetAttrString(meta.ptr(), "__prepare__");
    if (prepare == nullptr) {
        // Only a missing attribute means a plain dict; any other error from the lookup goes to the
        // caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        return py::dict();
    }
    return py::reinterpret_steal<py::object>(prepare)(name, bases);
}

} // namespace

// Outside the unnamed namespace because the procedure code passes these two to bound_context,
// which accepts this very object and not an equal copy.
const MethodDef kExecuteCmd = {"_execute_cmd", "(self, cmd, venv, env=None)", execute_cmd_impl};
const MethodDef kIsQuarnPackage = {"_is_quarn_package", "(self, pkg)", is_quarn_package_impl};

// Fills the namespace, calls the metaclass, then ties the functions to the finished class. `g`
// must already hold Subcommand, CheckAvailableVersions and the two package functions, or global()
// raises NameError. The package functions run once, here, and instances share their results.
py::object create_command_class(py::handle g, py::handle module) {
    py::str name(kClassName);
    py::tuple bases = py::make_tuple(global(g, "Subcommand"));
    py::object meta = metaclass_for(bases);
    py::object ns = prepare_namespace(meta, name, bases);

    // __module__ and __qualname__ first, as the compiler puts them; otherwise type()
    // would take __module__ from the importing frame.
    ns["__module__"] = kModuleName;
    ns["__qualname__"] = name;
    ns["name"] = "update";
    ns["help"] = "update current Quarn installation to another version";
    ns["description"] = kDescription;
    ns["QUARN_DISTRO_NAME"] = "quarn";
    ns["PIP_INSTALL_CMD"] = "pip3 install --disable-pip-version-check ";
    ns["PIP_UNINSTALL_CMD"] = "pip3 uninstall --yes ";
    ns["ASK_CONFIRMATION"] = true;
    ns["QUARN_PACKAGES"] = global(g, "get_required_packages")();
    ns["OPTIONAL_PACKAGES"] = global(g, "get_optional_packages")();
    py::list external;
    external.append("quarn");
    ns["EXTERNAL_PACKAGES"] = external;
    ns["CHECK_AVAILABLE_VERSIONS"] = global(g, "CheckAvailableVersions");
    ns["PROXIES"] = py::dict();

    py::object type = make_function_type();
    const MethodDef *defs[] = {&kInit, &kIsQuarnPackage, &kRun, &kExecuteCmd, &kPrintPkgVersions};
    py::list methods;
    for (const MethodDef *def : defs) {
        py::object func = make_function(type, *def, g, module);
        ns[def->name] = func;
        methods.append(func);
    }

    py::object cls = meta(name, bases, ns);
    // This has to follow the metaclass call, since the class does not exist before it. Afterwards
    // the class holds the functions and they hold the class, a cycle that function_traverse shows
    // to the collector.
    for (py::handle func : methods) {
        set_function_class(func, cls);
    }
    return cls;
}

} // namespace quarn::update
