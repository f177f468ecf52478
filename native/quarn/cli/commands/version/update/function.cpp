// Methods of the command class that behave like Python functions.
//
// A PyCFunction stored in a class does not bind to instances, so the five operations are
// objects of a small GC heap type of our own: callable, a descriptor that binds like a
// function (Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter skip the bound method), and
// with the attributes that inspect.signature() and help() read. Each holds its module's
// globals, which it reads at every call, and its defining class, the anchor of super().
#include "quarn/cli/commands/version/update/update.hpp"

#include <string>

namespace quarn::update {
namespace {

// `globals`, `cls` and `module` are owned references; `def` is a plain pointer to a static record
// and is never released. `cls` stays null from make_function until set_function_class.
struct FunctionObject {
    PyObject_HEAD const MethodDef *def;
    PyObject *globals;
    PyObject *cls;
    PyObject *module; // the holder of the state
};

// The cast is unchecked: the caller must already know that the object is one of ours.
FunctionObject *as_function(PyObject *o) {
    return reinterpret_cast<FunctionObject *>(o);
}

std::string qualified_name(const MethodDef &def) {
    return std::string(kClassName) + "." + def.name;
}

// The tp_call slot. The implementations report errors by throwing, while the interpreter expects
// null with an error set; catch_shell stands between the two, with nullptr as the failure value.
PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    FunctionObject *f = as_function(self);
    // function_clear nulls `globals`, so a call that reaches an object the collector has already
    // cleared gets a TypeError and not a null dictionary.
    if (f->def == nullptr || f->globals == nullptr) {
        PyErr_SetString(PyExc_TypeError, "uninitialised command method");
        return nullptr;
    }
    // Calls made from C++ need this count, so that endless recursion ends in RecursionError and
    // not in a stack overflow. A failed entry must not be paired with a leave.
    if (Py_EnterRecursiveCall(" while calling a Python object")) {
        return nullptr;
    }
    // Exceptions stop inside the lambda's wrapper, so the leave below runs on failure as well.
    // release() hands the result's reference to the interpreter.
    PyObject *result = catch_shell<PyObject *>(nullptr, [&] {
        const Context ctx{f->globals, f->cls, state_of(f->module)};
        return f->def->impl(ctx, args, kwargs).release().ptr();
    });
    Py_LeaveRecursiveCall();
    return result;
}

// cmd.run gives a bound method holding cmd, while a lookup on the class has no instance and gives
// the function itself, as a new reference. bound_context relies on the first form being a real
// PyMethod.
PyObject *function_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Reports each owned Python reference, the type included. Without this the collector could not
// free the cycles that run from the class, or the module's globals, to a function and back.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_function(self)->globals);
    Py_VISIT(as_function(self)->cls);
    Py_VISIT(as_function(self)->module);
    return 0;
}

// Py_CLEAR nulls the field before it drops the reference, so code run by that drop finds null and
// not a dying object. `def` stays, and the name getters read it.
int function_clear(PyObject *self) {
    Py_CLEAR(as_function(self)->globals);
    Py_CLEAR(as_function(self)->cls);
    Py_CLEAR(as_function(self)->module);
    return 0;
}

// Untracking comes first, so that the collector cannot visit a half-dismantled object. The type is
// read before the memory is freed, because it is still needed for the last decrement.
void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type); // instances of a heap type own a reference to it
}

PyObject *function_repr(PyObject *self) {
    const MethodDef *def = as_function(self)->def;
    return PyUnicode_FromFormat("<function %s.%s at %p>", kClassName, def ? def->name : "?", self);
}

PyObject *get_name(PyObject *self, void *) {
    return PyUnicode_FromString(as_function(self)->def->name);
}
PyObject *get_qualname(PyObject *self, void *) {
    // The temporary string lives until the end of the full expression, and Python copies the
    // characters before that.
    return PyUnicode_FromString(qualified_name(*as_function(self)->def).c_str());
}
PyObject *get_module(PyObject *, void *) {
    return PyUnicode_FromString(kModuleName);
}
PyObject *get_doc(PyObject *, void *) {
    Py_RETURN_NONE;
}
PyObject *get_text_signature(PyObject *self, void *) {
    return PyUnicode_FromString(as_function(self)->def->text_signature);
}

// The null setters make these attributes read-only; the all-null entry ends the table.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void *>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_get)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

constexpr unsigned long function_flags() noexcept {
    // The method-descriptor flag lets the interpreter pass the instance as the first argument
    // without calling function_get, so function_get must keep binding in exactly that way.
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
    return flags;
}

// Python splits the name at its last dot: "method" becomes the type's __name__ and the part before
// it the __module__.
PyType_Spec function_spec = {
    /* name */ "quarn.cli.commands.version.update.method",
    /* basicsize */ sizeof(FunctionObject),
    /* itemsize */ 0,
    /* flags */ static_cast<unsigned int>(function_flags()),
    /* slots */ function_slots,
};

// "'a', 'b' and 'c'" in the way Python's own argument errors list names.
std::string list_names(const char *const *names, size_t n) {
    // One name gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c': with more than two,
    // a comma also stands before the "and".
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            out += (n > 2 ? ", " : " ");
            if (i == n - 1) {
                out += "and ";
            }
        }
        out += std::string("'") + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string &message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw py::error_already_set();
}

} // namespace

// Each call makes a new type. own_context therefore recognises our functions by their tp_call and
// not by the type's identity.
py::object make_function_type() {
    py::object type = steal(PyType_FromSpec(&function_spec));
    // Only the module makes these; an instance without a definition must never exist.
    reinterpret_cast<PyTypeObject *>(type.ptr())->tp_new = nullptr;
    return type;
}

py::object make_function(py::handle type, const MethodDef &def, py::handle globals,
                         py::handle module) {
    auto *tp = reinterpret_cast<PyTypeObject *>(type.ptr());
    // tp_alloc returns zeroed memory, so `cls` starts as null, and it takes the reference to the
    // type that function_dealloc gives back.
    py::object func = steal(tp->tp_alloc(tp, 0));
    FunctionObject *f = as_function(func.ptr());
    f->def = &def;
    f->globals = globals.inc_ref().ptr();
    f->module = module ? module.inc_ref().ptr() : nullptr;
    return func;
}

// The new class is stored before the old one is released, because that release may run code that
// looks at this object.
void set_function_class(py::handle func, py::handle cls) {
    FunctionObject *f = as_function(func.ptr());
    PyObject *old = f->cls;
    f->cls = cls.inc_ref().ptr();
    Py_XDECREF(old);
}

// Tells whether `func` is our function for exactly this definition, and fills `out` only then. The
// tp_call test must come first, since reading `def` from a foreign object would read unrelated
// memory.
bool own_context(py::handle func, const MethodDef &def, Context &out) {
    if (Py_TYPE(func.ptr())->tp_call != function_call || as_function(func.ptr())->def != &def) {
        return false;
    }
    const FunctionObject *f = as_function(func.ptr());
    out = Context{f->globals, f->cls, state_of(f->module)};
    return true;
}

// Lets a caller skip the Python call when the method is still ours. An override, a replaced
// attribute or a method bound to another object gives false, and the caller then makes the
// ordinary call.
bool bound_context(py::handle callable, py::handle self, const MethodDef &def, Context &out) {
    if (!PyMethod_Check(callable.ptr()) || PyMethod_GET_SELF(callable.ptr()) != self.ptr()) {
        return false;
    }
    return own_context(PyMethod_GET_FUNCTION(callable.ptr()), def, out);
}

// `out` needs room for `count` entries and `missing` for `nrequired`. The results are borrowed
// from `args` and `kwargs`, so they last only as long as those do. For `run` called as (cmd, ns)
// with proxy=p, `out` becomes cmd, ns, p, None.
void parse_arguments(py::handle args, py::handle kwargs, const char *fname,
                     const char *const *names, size_t count, size_t nrequired, PyObject **out,
                     const char **missing) {
    const std::string where = std::string(kClassName) + "." + fname + "()";
    const auto given = static_cast<size_t>(PyTuple_GET_SIZE(args.ptr()));
    if (given > count) {
        // With 2 required of 4 names and 6 given, the text reads "takes from 2 to 4 positional
        // arguments but 6 were given".
        const std::string expected = nrequired == count ? std::to_string(count)
                                                        : "from " + std::to_string(nrequired) +
                                                              " to " + std::to_string(count);
        type_error(where + " takes " + expected + " positional argument" +
                   (count == 1 ? "" : "s") + " but " + std::to_string(given) +
                   (given == 1 ? " was" : " were") + " given");
    }
    for (size_t i = 0; i < count; ++i) {
        // Null marks a name not given yet; the duplicate, missing and default steps below all test
        // for it.
        out[i] = i < given ? PyTuple_GET_ITEM(args.ptr(), i) : nullptr;
    }
    if (kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            // `count` stands for "not found", and the inner loop stops once the index differs from
            // it. A key that is not a str keeps it and is reported as unexpected.
            size_t index = count;
            for (size_t i = 0; i < count && index == count; ++i) {
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names[i]) == 0) {
                    index = i;
                }
            }
            if (index == count) {
                // %S, as the interpreter words it: any key, even one UTF-8 cannot encode.
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                             where.c_str(), key);
                throw py::error_already_set();
            }
            if (out[index] != nullptr) {
                type_error(where + " got multiple values for argument '" + names[index] + "'");
            }
            out[index] = value;
        }
    }
    size_t nmissing = 0;
    for (size_t i = 0; i < nrequired; ++i) {
        if (out[i] == nullptr) {
            missing[nmissing++] = names[i];
        }
    }
    if (nmissing > 0) {
        type_error(where + " missing " + std::to_string(nmissing) +
                   " required positional argument" + (nmissing == 1 ? "" : "s") + ": " +
                   list_names(missing, nmissing));
    }
    // Defaults come after the check for missing names. None is stored without a new reference,
    // since the other entries are borrowed too.
    for (size_t i = nrequired; i < count; ++i) {
        if (out[i] == nullptr) {
            out[i] = Py_None;
        }
    }
}

} // namespace quarn::update
