// The `update` command of the `version` group: shared declarations.
//
// The module corresponds to this Python outline:
//
//     import sys, json, os, logging
//     from packaging.version import Version
//     from quarn.cli import utils
//     from quarn.cli.base import Subcommand
//     from quarn.cli.commands.version.check_available import CheckAvailableVersions
//     from quarn.package_data import (get_required_packages, get_brask_legacy_packages,
//                                     get_optional_packages)
//     logger = logging.getLogger(__name__)
//     BRASK_VERSION_BRACKET_BUG = Version("19.7")
//     OLD_BRASK_PACKAGES = get_brask_legacy_packages()
//     ILLEGAL_CMD_CHARACTERS = "&;$"
//     class VersionUpdateCommand(Subcommand): ...
//
// Every module global is read from the module's dict at the moment of use, so the
// functions below take that dict (`g`) rather than caching anything in C++.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace py = pybind11;

namespace quarn::update {

// The module's fixed `__module__` text, whatever name it was imported under.
inline constexpr const char *kModuleName = "quarn.cli.commands.version.update";
inline constexpr const char *kClassName = "VersionUpdateCommand";
// The inventory's listing. Its program is the one every command of the module starts, so a
// location is checked for it before anything runs (`check_location`).
inline constexpr const char *kListingCmd = "pip3 list --disable-pip-version-check --format json";

// ---- support/python_ops.cpp: Python operations, the module's globals, the catch shell -------

// A new reference from the C API, owned; a null one means the call raised.
py::object steal(PyObject *o);

// Inside a `catch (...)`: the exception in flight becomes the pending Python exception
// (a Python one as it is; MemoryError for std::bad_alloc; RuntimeError for the rest).
void set_python_error_from_current() noexcept;
// Inside a `catch (...)`: the exception in flight as a Python exception object.
py::error_already_set python_error_from_current();

// The one shell around each C entry point: no C++ exception ever reaches the interpreter.
template <typename Result, typename Body> Result catch_shell(Result failed, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        set_python_error_from_current();
        return failed;
    }
}

py::object global(py::handle g, const char *name);
void log(py::handle g, const char *level, py::handle text);
void log(py::handle g, const char *level, const char *text);
bool truthy(py::handle o);
bool equals(py::handle a, py::handle b);            // a == b
bool differs(py::handle a, py::handle b);           // a != b
py::object text_of(py::handle o);                   // str(o)
py::object join(const char *sep, py::handle items); // sep.join(items)
// `format % operand`: the operand as it is (a tuple operand is the list of values).
py::object percent(const char *format, py::handle operand);
// `format % (a, b, ...)`; the operands are evaluated by the caller, in Python's order.
py::object percent(const char *format, std::initializer_list<py::handle> operands);
void unpack_pair(py::handle item, py::object &first, py::object &second);
[[noreturn]] void exit_orderly(py::handle g); // sys.exit(0), which must raise

// ---- function.cpp: methods that bind like Python functions -------------------------------

// ---- state.cpp: the module's state ---------------------------------------------------------

// Attribute names and texts the hot paths use, interned once per module in the exec step and
// never changed after it (the module's globals, which a user may change, stay in its dict).
enum class Text : std::uint8_t {
    kRequiredPackages,
    kOptionalPackages,
    kExternalPackages,
    kStartswith,
    kDot,
    kName,
    kIsQuarnPackage,
    kCount,
};

struct State {
    PyObject *texts[static_cast<int>(Text::kCount)];
    py::handle operator[](Text t) const { return texts[static_cast<int>(t)]; }
};

void init_state(py::handle module);
void free_state(void *module);
const State *state_of(py::handle module); // nullptr for no module

// What a method sees when it is called: its module's globals, its defining class and the
// module's state.
struct Context {
    py::handle globals;
    py::handle cls;
    const State *state = nullptr;
};

// The state of the method's module; a RuntimeError for a method made without one.
const State &state_of(const Context &ctx);

using Impl = py::object (*)(const Context &ctx, py::handle args, py::handle kwargs);

struct MethodDef {
    const char *name;
    const char *text_signature;
    Impl impl;
};

// The small GC heap type of the methods; made once per module load.
py::object make_function_type();
py::object make_function(py::handle type, const MethodDef &def, py::handle globals,
                         py::handle module);
// Gives the methods their defining class once the class statement has made it.
void set_function_class(py::handle func, py::handle cls);
// The context of `func` when it is our method `def` itself (unbound); else false.
bool own_context(py::handle func, const MethodDef &def, Context &out);
// The context of `callable` when it is our method `def`, bound to `self`; else false.
bool bound_context(py::handle callable, py::handle self, const MethodDef &def, Context &out);

// Binds `args`/`kwargs` to `count` parameters named `names` (`self` first), like a Python
// function whose first `nrequired` parameters have no default (the rest default to None).
// `missing` has room for `count` names. Use the template below, which sizes everything.
void parse_arguments(py::handle args, py::handle kwargs, const char *fname,
                     const char *const *names, size_t count, size_t nrequired, PyObject **out,
                     const char **missing);

template <size_t Required, size_t N>
std::array<PyObject *, N> parse_arguments(py::handle args, py::handle kwargs, const char *fname,
                                          const char *const (&names)[N]) {
    static_assert(Required <= N, "more required parameters than names");
    std::array<PyObject *, N> out{};
    std::array<const char *, N> missing{};
    parse_arguments(args, kwargs, fname, names, N, Required, out.data(), missing.data());
    return out;
}

// ---- command.cpp: the class ---------------------------------------------------------------

py::object create_command_class(py::handle g, py::handle module);
extern const MethodDef kExecuteCmd;
extern const MethodDef kIsQuarnPackage;

// ---- support: runner, shell quoting, table, classification --------------------------------

// `_execute_cmd`: the runner's own checks, then the host's runner.
py::object execute_cmd(py::handle g, py::handle cmd, py::handle venv, py::handle env);
// The runner's own checks of `cmd` for `venv` (raising as `_execute_cmd` would, before
// anything runs), giving the line it hands to the host's runner.
py::object checked_line(py::handle g, py::handle cmd, py::handle venv);
// The runner's checks of a location (`venv`) for the listing's program, as `_execute_cmd`
// makes them before each command; nothing for no location. The module's
// `check_environment(location)`, which the host calls before it does anything in a location.
void check_location(py::handle g, py::handle venv);
// os.path.join(venv, "bin/activate"): the script every command in a location sources.
py::object activation_script(py::handle g, py::handle venv);
// Refuses (FileNotFoundError) a location whose bin/activate and `program` (its bin/pip3)
// were written for another place, so that activating it would run another environment.
// FileNotFoundError(ENOENT, message, filename), the error of a location that is no usable
// virtual environment.
[[noreturn]] void raise_file_not_found(py::handle filename, py::handle message);
void check_own_environment(py::handle venv, py::handle activate, py::handle program);

py::object shell_word(py::handle text);    // one shell word, quoted only when needed
py::object single_quoted(py::handle text); // '...' with each ' written as '"'"'
py::object escape_double_quoted(py::handle text);

void print_pkg_versions(py::handle g, py::handle pkgs);

bool is_quarn_package(const State &state, py::handle self, py::handle pkg);

// `self._is_quarn_package(name)` for the exact str names of one pass, when looking the
// method and its three lists up can run no code and nothing the pass does can change
// them: then they are looked up once, for the whole pass.
class ProductTest {
public:
    ProductTest(py::handle self, py::handle method_name);
    // Whether the test once for the pass answers for `name`: an exact str.
    bool applies(PyObject *name) const;
    // Only where applies(name).
    bool operator()(PyObject *name) const;

private:
    bool fixed_ = false;
    std::array<py::object, 3> lists_;
};

bool is_internal_edition_name(py::handle name);
bool is_external_edition_name(py::handle name);

// ---- procedure: the phases of `run` ------------------------------------------------------

struct Run {
    py::handle g;
    py::handle self;
    py::handle args;
    py::object venv;
    py::object env;
    py::object listing;  // pip's listing before the update, as it was parsed
    py::object all_pkgs; // name -> its record of the listing
    py::object installed_pkgs;
    py::object canonical;         // canonical name -> its listed name
    py::object packages_to_check; // the names whose target versions are looked up
    py::object resolved;          // the index's answer: name -> version or None
    py::object pkg_versions;
    const State *state = nullptr; // the module's interned names
};

void normalise_version(Run &run);
void prepare_environment(Run &run, py::handle proxy);
void take_inventory(Run &run);
// The listed name of a distribution named `name` in any spelling (pip compares names
// canonically), or None when the listing has none.
py::object listed_name(const Run &run, py::handle name);
// pip's listing of the environment now, parsed.
py::object read_listing(Run &run);
void resolve_targets(Run &run);
void reinstall(Run &run, py::handle extra_requirements);
// The one restore, for an update interrupted in an earlier process (see `reinstall`): true
// when the environment holds again what `listing` says.
bool restore_interrupted(py::handle g, py::handle command, py::handle venv, py::handle listing,
                         py::handle names, py::handle transaction, py::handle copies);

py::object run_impl(const Context &ctx, py::handle args, py::handle kwargs);
py::object is_quarn_package_impl(const Context &ctx, py::handle args, py::handle kwargs);
py::object execute_cmd_impl(const Context &ctx, py::handle args, py::handle kwargs);
py::object print_pkg_versions_impl(const Context &ctx, py::handle args, py::handle kwargs);

} // namespace quarn::update
