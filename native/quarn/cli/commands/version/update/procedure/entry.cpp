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
//                 logger.warning("You provided a version that may not be available for all "
//                                "packages.\nVersion %s will be used instead\n" % args.version)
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
    // "{}.{}".format(v.major, v.minor): major is read before minor, then both formatted.
    py::object major = requested.attr("major");
    py::object minor = requested.attr("minor");
    py::object series = py::str("{}.{}").attr("format")(major, minor);
    run.args.attr("version") = global(run.g, "Version")(series);
    py::object reduced = run.args.attr("version");
    log(run.g, "warning",
        percent("You provided a version that may not be available for all packages.\nVersion "
                "%s will be used instead\n",
                reduced));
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
    static const char *const names[] = {"self", "args", "proxy", "extra_requirements"};
    const auto a = parse_arguments<2>(args, kwargs, "run", names);
    Run run{ctx.globals, a[0], a[1], {}, {}, {}, {}, {}, {}, {}, {}, {}, &state_of(ctx)};
    normalise_version(run);
    prepare_environment(run, a[2]);
    take_inventory(run);
    resolve_targets(run);
    reinstall(run, a[3]);
    return py::none();
}

} // namespace quarn::update
