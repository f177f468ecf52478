// `run`: the requested version, the target environment, then the phases in order.
//
//     def run(self, args, proxy=None, extra_requirements=None):
//         if not args.version:
//             args.version = "latest"
//         if args.version != "latest":
//             args.version = Version(args.version)
//             v = args.version
//             if any([v.micro, v.pre, v.dev, v.post]):
//                 args.version = Version("{}.{}".format(v.major, v.minor))
//                 logger.warning("You provided a version ... Version %s will be used instead\n")
//         venv = getattr(args, "location", None)
//         env = os.environ.copy()
//         if proxy:
//             env.update(self.PROXIES)
//         if not venv:
//             logger.info("Checking your current environment...")
//         ...inventory, resolution, reinstallation
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {

void normalise_version(Run &run) {
    if (!truthy(run.args.attr("version"))) {
        run.args.attr("version") = py::str("latest");
    }
    if (!differs(run.args.attr("version"), py::str("latest"))) {
        return; // "latest" is never parsed
    }
    py::object requested = global(run.g, "Version")(run.args.attr("version"));
    run.args.attr("version") = requested;
    // All four are read before any is tested; any() then stops at the first true one.
    py::object parts[] = {requested.attr("micro"), requested.attr("pre"), requested.attr("dev"),
                          requested.attr("post")};
    bool reduce = false;
    for (const py::object &part : parts) {
        if (truthy(part)) {
            reduce = true;
            break;
        }
    }
    if (!reduce) {
        return;
    }
    py::object series = concat(concat(text_of(requested.attr("major")), py::str(".")),
                               text_of(requested.attr("minor")));
    py::object reduced = global(run.g, "Version")(series);
    run.args.attr("version") = reduced;
    log(run.g, "warning",
        concat(concat(py::str("You provided a version that may not be available for all "
                              "packages.\nVersion "),
                      text_of(reduced)),
               py::str(" will be used instead\n")));
}

void prepare_environment(Run &run, py::handle proxy) {
    PyObject *location = PyObject_GetAttrString(run.args.ptr(), "location");
    if (location != nullptr) {
        run.venv = py::reinterpret_steal<py::object>(location);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        run.venv = py::none();
    } else {
        throw py::error_already_set();
    }
    run.env = global(run.g, "os").attr("environ").attr("copy")();
    if (truthy(proxy)) {
        run.env.attr("update")(run.self.attr("PROXIES"));
    }
    if (!truthy(run.venv)) {
        log(run.g, "info", "Checking your current environment...");
    }
}

py::object run_impl(const Context &ctx, py::handle args, py::handle kwargs) {
    static const char *const names[] = {"self", "args", "proxy", "extra_requirements", nullptr};
    PyObject *a[4];
    parse_arguments(args, kwargs, "run", names, 2, a);
    Run run{ctx.globals, a[0], a[1], {}, {}, {}, {}, {}};
    normalise_version(run);
    prepare_environment(run, a[2]);
    take_inventory(run);
    resolve_targets(run);
    reinstall(run, a[3]);
    return py::none();
}

} // namespace quarn::update
