// The one way the module starts an outside program.
//
//     def _execute_cmd(self, cmd, venv, env=None):
//         for c in ILLEGAL_CMD_CHARACTERS:
//             if c in cmd:
//                 raise ValueError('Illegal character "%s" in command "%s"' % (c, cmd))
//         if venv:
//             cmd = 'bash -c "source %s; %s"' % (os.path.join(venv, "bin/activate"), cmd)
//         return utils.cmd(cmd, env=env)
//
// The activation path is passed as one shell word and the inner text escaped for the
// double quotes, so no path or command can change what the outer shell runs; and a
// location that is not a virtual environment with that program is refused rather than
// letting the command fall back to the environment the tool itself runs in. All of these
// checks are in `checked_line`, which the procedure also runs before the removal, so that a
// command the runner would refuse is refused before anything is removed.
#include "quarn/cli/commands/version/update/update.hpp"

#include <cerrno>

namespace quarn::update {
namespace {

bool is_file(py::handle g, py::handle path) {
    return truthy(global(g, "os").attr("path").attr("isfile")(path));
}

void check_illegal_characters(py::handle g, py::handle cmd) {
    py::object chars = global(g, "ILLEGAL_CMD_CHARACTERS");
    for (py::handle c : chars) {
        const int found = PySequence_Contains(cmd.ptr(), c.ptr());
        if (found < 0) {
            throw py::error_already_set();
        }
        if (found == 1) {
            py::object message = percent("Illegal character \"%s\" in command \"%s\"", {c, cmd});
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            throw py::error_already_set();
        }
    }
}

// The environment must have its activation script and the program the command starts.
void check_environment(py::handle g, py::handle cmd, py::handle venv, py::handle activate) {
    if (!is_file(g, activate)) {
        raise_file_not_found(
            activate, percent("No virtual environment at %s: bin/activate is missing", venv));
    }
    py::list words = text_of(cmd).attr("split")();
    if (words.size() == 0) {
        return;
    }
    py::object program = global(g, "os").attr("path").attr("join")(venv, "bin", words[0]);
    if (!is_file(g, program)) {
        py::object name = words[0];
        raise_file_not_found(program,
                             percent("The virtual environment %s has no %s", {venv, name}));
    }
    check_own_environment(venv, activate, program);
}

} // namespace

py::object activation_script(py::handle g, py::handle venv) {
    return global(g, "os").attr("path").attr("join")(venv, "bin/activate");
}

[[noreturn]] void raise_file_not_found(py::handle filename, py::handle message) {
    py::object exc =
        py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(ENOENT, message, filename);
    PyErr_SetObject(PyExc_FileNotFoundError, exc.ptr());
    throw py::error_already_set();
}

py::object checked_line(py::handle g, py::handle cmd, py::handle venv) {
    check_illegal_characters(g, cmd);
    if (!truthy(venv)) {
        return py::reinterpret_borrow<py::object>(cmd);
    }
    py::object activate = activation_script(g, venv);
    check_environment(g, cmd, venv, activate);
    // The activation path is one shell word; the whole inner line escaped for "...".
    py::object inner = percent("source %s; %s", {shell_word(text_of(activate)), cmd});
    return percent("bash -c \"%s\"", escape_double_quoted(inner));
}

void check_location(py::handle g, py::handle venv) {
    if (truthy(venv)) {
        check_environment(g, py::str(kListingCmd), venv, activation_script(g, venv));
    }
}

py::object execute_cmd(py::handle g, py::handle cmd, py::handle venv, py::handle env) {
    py::object line = checked_line(g, cmd, venv);
    return global(g, "utils").attr("cmd")(line, py::arg("env") = env);
}

py::object execute_cmd_impl(const Context &ctx, py::handle args, py::handle kwargs) {
    static const char *const names[] = {"self", "cmd", "venv", "env"};
    const auto a = parse_arguments<3>(args, kwargs, "_execute_cmd", names);
    return execute_cmd(ctx.globals, a[1], a[2], a[3]);
}

} // namespace quarn::update
