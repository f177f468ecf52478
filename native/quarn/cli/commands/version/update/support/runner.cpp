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
// letting the command fall back to the environment the tool itself runs in.
#include "quarn/cli/commands/version/update/update.hpp"

#include <cerrno>

namespace quarn::update {
namespace {

py::object join_path(py::handle g, py::handle a, const char *b) {
    return global(g, "os").attr("path").attr("join")(a, b);
}

bool is_file(py::handle g, py::handle path) {
    return truthy(global(g, "os").attr("path").attr("isfile")(path));
}

[[noreturn]] void missing(py::handle path, py::handle message) {
    py::object exc =
        py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(ENOENT, message, path);
    PyErr_SetObject(PyExc_FileNotFoundError, exc.ptr());
    throw py::error_already_set();
}

void check_illegal_characters(py::handle g, py::handle cmd) {
    py::object chars = iterate(global(g, "ILLEGAL_CMD_CHARACTERS"));
    while (py::object c = next_item(chars)) {
        const int found = PySequence_Contains(cmd.ptr(), c.ptr());
        if (found < 0) {
            throw py::error_already_set();
        }
        if (found == 1) {
            py::object message =
                concat(concat(concat(concat(py::str("Illegal character \""), text_of(c)),
                                     py::str("\" in command \"")),
                              text_of(cmd)),
                       py::str("\""));
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            throw py::error_already_set();
        }
    }
}

// The environment must have its activation script and the program the command starts.
void check_environment(py::handle g, py::handle cmd, py::handle venv, py::handle activate) {
    if (!is_file(g, activate)) {
        missing(activate, concat(concat(py::str("No virtual environment at "), text_of(venv)),
                                 py::str(": bin/activate is missing")));
    }
    py::list words = text_of(cmd).attr("split")();
    if (words.size() == 0) {
        return;
    }
    py::object program = global(g, "os").attr("path").attr("join")(venv, "bin", words[0]);
    if (!is_file(g, program)) {
        missing(program, concat(concat(py::str("The virtual environment "), text_of(venv)),
                                concat(py::str(" has no "), text_of(words[0]))));
    }
    check_own_environment(venv, activate, program);
}

py::object wrap_line(py::handle activate, py::handle cmd) {
    py::object inner = concat(concat(py::str("source "), shell_word(text_of(activate))),
                              concat(py::str("; "), text_of(cmd)));
    return concat(concat(py::str("bash -c \""), escape_double_quoted(inner)), py::str("\""));
}

} // namespace

py::object wrap_for_venv(py::handle g, py::handle cmd, py::handle venv) {
    return wrap_line(join_path(g, venv, "bin/activate"), cmd);
}

py::object execute_cmd(py::handle g, py::handle cmd, py::handle venv, py::handle env,
                       bool *reached) {
    check_illegal_characters(g, cmd);
    py::object line = py::reinterpret_borrow<py::object>(cmd);
    if (truthy(venv)) {
        py::object activate = join_path(g, venv, "bin/activate");
        check_environment(g, cmd, venv, activate);
        line = wrap_line(activate, cmd);
    }
    if (reached != nullptr) {
        *reached = true;
    }
    return global(g, "utils").attr("cmd")(line, py::arg("env") = env);
}

py::object execute_cmd_impl(const Context &ctx, py::handle args, py::handle kwargs) {
    static const char *const names[] = {"self", "cmd", "venv", "env", nullptr};
    PyObject *a[4];
    parse_arguments(args, kwargs, "_execute_cmd", names, 3, a);
    return execute_cmd(ctx.globals, a[1], a[2], a[3], nullptr);
}

} // namespace quarn::update
