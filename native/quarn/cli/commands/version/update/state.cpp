// The module's state: constants made once per module, in the exec step.
//
// Only interned texts live here, so that the hot paths neither build a str from a C string
// nor hash one at each call. Nothing here changes after the exec step; everything a user
// may rebind (the module's globals, the class's attributes) is read where it is used.
#include "quarn/cli/commands/version/update/update.hpp"

namespace quarn::update {
namespace {

// In the order of `Text`.
constexpr const char *kTexts[] = {
    "REQUIRED_PACKAGES", "OPTIONAL_PACKAGES", "EXTERNAL_PACKAGES", "startswith", ".", "name",
    "_is_quarn_package",
};
static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<size_t>(Text::kCount),
              "one text for each name of Text");

State *mutable_state(py::handle module) {
    return static_cast<State *>(PyModule_GetState(module.ptr()));
}

} // namespace

void init_state(py::handle module) {
    State *state = mutable_state(module);
    if (state == nullptr) {
        throw py::error_already_set();
    }
    for (int i = 0; i < static_cast<int>(Text::kCount); ++i) {
        PyObject *text = PyUnicode_InternFromString(kTexts[i]);
        if (text == nullptr) {
            throw py::error_already_set();
        }
        state->texts[i] = text;
    }
}

void free_state(void *module) {
    State *state = static_cast<State *>(PyModule_GetState(static_cast<PyObject *>(module)));
    if (state == nullptr) {
        return; // never allocated
    }
    for (PyObject *&text : state->texts) {
        py::handle(text).dec_ref();
        text = nullptr;
    }
}

const State &state_of(const Context &ctx) {
    if (ctx.state == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "command method without its module");
        throw py::error_already_set();
    }
    return *ctx.state;
}

const State *state_of(py::handle module) {
    if (!module) {
        return nullptr;
    }
    return static_cast<const State *>(PyModule_GetState(module.ptr()));
}

} // namespace quarn::update
