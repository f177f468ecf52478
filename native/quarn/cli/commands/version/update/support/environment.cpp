// Whether activating a location really runs that environment's own program.
//
// A virtual environment records its own path when it is made: bin/activate sets
// VIRTUAL_ENV to it (and puts $VIRTUAL_ENV/bin first on PATH), and each pip script names
// the interpreter of that bin/ directory. Moved (`mv a b`) or copied (`cp -a a c`), the
// scripts still name the old place, so activating `b` would leave `a/bin` (gone, so the
// next pip3 on PATH, often the tool's own) or `a` itself in charge. Such a location is
// refused before anything runs.
//
// Both files are read here directly, without starting a process or calling into Python:
// the check costs two small reads per command, and the module's outside calls stay the
// ones the procedure makes. The two values are read as the shell would read them:
//
//   bin/activate  VIRTUAL_ENV="/p"            (venv 3.8-3.11)
//                 export VIRTUAL_ENV="/p"     (venv 3.12/3.13, beside a cygpath branch)
//                 VIRTUAL_ENV='/p'            (virtualenv; non-ASCII bytes through printf)
//   bin/pip3      #!/p/bin/python3            (a plain interpreter line)
//                 #!/bin/sh
//                 '''exec' "/p q/bin/python3" "$0" "$@"   (pip's form for a path with a blank)
#include "quarn/cli/commands/version/update/update.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quarn::update {
namespace {

// Far above any real activation script or pip header; a larger file is read only this far.
constexpr size_t kActivateLimit = size_t{1024} * 1024;
constexpr size_t kScriptHeadLimit = size_t{64} * 1024;

// virtualenv writes each run of non-ASCII characters as the octal escapes of its UTF-8
// bytes, printed by printf inside a command substitution (within double quotes).
constexpr const char *kPrintfPrefix = "$(unset -f printf 2>/dev/null || :; \\printf '%b' '";
constexpr const char *kPrintfSuffix = "')";

// ---- files and paths, as bytes ----------------------------------------------------------

std::string fs_bytes(py::handle path) {
    PyObject *converted = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), static_cast<void *>(&converted)) == 0) {
        throw py::error_already_set();
    }
    auto bytes = py::reinterpret_steal<py::object>(converted);
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::object fs_text(const std::string &bytes) {
    return steal(
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

[[noreturn]] void os_error(py::handle filename) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The first `limit` bytes of a regular file; false when it is not one. A failing read
// is the OSError Python's own open() and read() would give; a signal is honoured.
bool read_head(const std::string &path, py::handle filename, size_t limit, std::string &out) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 && (errno != EINTR || PyErr_CheckSignals() < 0)) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            os_error(filename);
        }
    } while (fd < 0);
    Descriptor file(fd);
    struct stat info{};
    if (::fstat(file.get(), &info) != 0) {
        os_error(filename);
    }
    if (!S_ISREG(info.st_mode)) {
        return false;
    }
    out.clear();
    char buffer[8192];
    while (out.size() < limit) {
        const size_t want = std::min(sizeof buffer, limit - out.size());
        const ssize_t got = ::read(file.get(), buffer, want);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) {
                    throw py::error_already_set();
                }
                continue;
            }
            os_error(filename);
        }
        out.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// Whether two paths name one existing directory entry (os.path.samefile); a path that
// cannot be reached names nothing.
bool same_file(const std::string &a, const std::string &b) {
    struct stat first{};
    struct stat second{};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) {
        return false;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool is_regular_file(const std::string &path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// ---- shell words --------------------------------------------------------------------------

// One word as bash reads it where no splitting or globbing happens (an assignment value,
// a command word made of quoted parts). `literal` is false when the word holds an
// expansion whose value only running the shell would tell.
struct Word {
    bool literal = true;
    std::string value;
    size_t end = 0;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool ends_word(char c) {
    return is_blank(c) || c == '\n' || std::strchr(";&|<>()", c) != nullptr;
}

// Whether the `$` at `i` starts an expansion (else bash keeps it as a plain character).
bool starts_expansion(const std::string &s, size_t i, bool in_double_quotes) {
    if (i + 1 >= s.size()) {
        return false;
    }
    const unsigned char next = static_cast<unsigned char>(s[i + 1]);
    if (std::isalnum(next) || std::strchr("_{([@*#?-$!", next) != nullptr) {
        return true;
    }
    return !in_double_quotes && (next == '\'' || next == '"');
}

// virtualenv's `$(... \printf '%b' '\0303\0274')` at `i`: its bytes, and where it ends.
bool read_printf_bytes(const std::string &s, size_t i, std::string &out, size_t &end) {
    const size_t prefix = std::strlen(kPrintfPrefix);
    if (s.compare(i, prefix, kPrintfPrefix) != 0) {
        return false;
    }
    size_t j = i + prefix;
    std::string bytes;
    while (j + 1 < s.size() && s[j] == '\\' && s[j + 1] == '0') {
        j += 2;
        int value = 0;
        int digits = 0;
        while (digits < 3 && j < s.size() && s[j] >= '0' && s[j] <= '7') {
            value = value * 8 + (s[j] - '0');
            ++j;
            ++digits;
        }
        bytes.push_back(static_cast<char>(value));
    }
    const size_t suffix = std::strlen(kPrintfSuffix);
    if (bytes.empty() || s.compare(j, suffix, kPrintfSuffix) != 0) {
        return false;
    }
    out += bytes;
    end = j + suffix;
    return true;
}

// The inside of "...", from just after the opening quote; returns the index after the
// closing one, or npos when the word stops being literal or never closes.
size_t read_double_quoted(const std::string &s, size_t i, std::string &out) {
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            return i + 1;
        }
        if (c == '\\' && i + 1 < s.size() && std::strchr("$`\"\\\n", s[i + 1]) != nullptr) {
            if (s[i + 1] != '\n') {
                out.push_back(s[i + 1]);
            }
            i += 2;
            continue;
        }
        if (c == '$') {
            size_t end = 0;
            if (read_printf_bytes(s, i, out, end)) {
                i = end;
                continue;
            }
            if (starts_expansion(s, i, true)) {
                return std::string::npos;
            }
        }
        if (c == '`') {
            return std::string::npos;
        }
        out.push_back(c);
        ++i;
    }
    return std::string::npos;
}

Word read_word(const std::string &s, size_t i) {
    Word w;
    while (i < s.size() && !ends_word(s[i])) {
        const char c = s[i];
        if (c == '\\') {
            if (i + 1 < s.size() && s[i + 1] != '\n') {
                w.value.push_back(s[i + 1]);
            }
            i += 2;
        } else if (c == '\'') {
            const size_t close = s.find('\'', i + 1);
            if (close == std::string::npos) {
                w.literal = false;
                break;
            }
            w.value.append(s, i + 1, close - i - 1);
            i = close + 1;
        } else if (c == '"') {
            i = read_double_quoted(s, i + 1, w.value);
            if (i == std::string::npos) {
                w.literal = false;
                break;
            }
        } else if ((c == '$' && starts_expansion(s, i, false)) || c == '`' || c == '~') {
            w.literal = false; // `~` too: a tilde expands in an assignment value
            break;
        } else {
            w.value.push_back(c);
            ++i;
        }
    }
    w.end = std::min(i, s.size());
    return w;
}

size_t skip_blanks(const std::string &s, size_t i) {
    while (i < s.size() && is_blank(s[i])) {
        ++i;
    }
    return i;
}

bool skip_text(const std::string &s, size_t &i, const char *text) {
    const size_t n = std::strlen(text);
    if (s.compare(i, n, text) != 0) {
        return false;
    }
    i += n;
    return true;
}

// Where the script's lines start outside any quote or substitution, or false when the
// script leaves one open: the shell could not source it, and the command after the failed
// `source` would run whatever pip3 comes first on PATH. (virtualenv has written such
// scripts for paths with a single quote.) A lexer of the quotes, escapes, comments, `...`,
// $(...) and ${...} that activation scripts use, not of all of the shell.
bool top_level_lines(const std::string &s, std::vector<size_t> &starts) {
    enum Context : std::uint8_t { kDouble, kCommand, kBrace, kBackquote };
    std::vector<Context> stack;
    bool line_start = true;
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        const bool top = stack.empty();
        const Context ctx = top ? kCommand : stack.back();
        if (line_start && top) {
            starts.push_back(i);
        }
        line_start = c == '\n';
        if (ctx == kBackquote) {
            if (c == '`') {
                stack.pop_back();
            }
            i += c == '\\' ? 2 : 1;
            continue;
        }
        if (ctx != kDouble && c == '\'') {
            const size_t close = s.find('\'', i + 1);
            if (close == std::string::npos) {
                return false;
            }
            i = close + 1;
            continue;
        }
        if (ctx == kCommand && c == '#' && (i == 0 || std::strchr(" \t\n;&|(", s[i - 1]))) {
            i = std::min(s.find('\n', i), s.size());
            continue;
        }
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (c == '\\') {
            i += 2;
        } else if (c == '"') {
            if (ctx == kDouble) {
                stack.pop_back();
            } else {
                stack.push_back(kDouble);
            }
            ++i;
        } else if (c == '`') {
            stack.push_back(kBackquote);
            ++i;
        } else if (c == '$' && (next == '(' || next == '{')) {
            stack.push_back(next == '(' ? kCommand : kBrace);
            i += 2;
        } else if (!top && ctx == kCommand && (c == '(' || c == ')')) {
            if (c == '(') {
                stack.push_back(kCommand);
            } else {
                stack.pop_back();
            }
            ++i;
        } else if (ctx == kBrace && c == '}') {
            stack.pop_back();
            ++i;
        } else {
            ++i;
        }
    }
    return stack.empty();
}

// The fixed values a script assigns to VIRTUAL_ENV, one a line (`VIRTUAL_ENV=...` or
// `export VIRTUAL_ENV=...`, outside any quote). Values made at activation time (cygpath's
// conversion on Windows shells, virtualenv's lookup of a relocated environment) are not
// fixed paths and are passed over: what counts is the path the script was written for.
bool fixed_assignments(const std::string &script, std::vector<std::string> &values) {
    std::vector<size_t> starts;
    if (!top_level_lines(script, starts)) {
        return false;
    }
    for (const size_t line : starts) {
        size_t i = skip_blanks(script, line);
        if (skip_text(script, i, "export") && i < script.size() && is_blank(script[i])) {
            i = skip_blanks(script, i);
        } else {
            i = skip_blanks(script, line);
        }
        if (skip_text(script, i, "VIRTUAL_ENV=")) {
            Word w = read_word(script, i);
            if (w.literal) {
                values.push_back(w.value);
            }
        }
    }
    return true;
}

// The interpreter a script starts: the path of its `#!` line, or, for pip's `#!/bin/sh`
// header, the program of the `'''exec' "..." "$0" "$@"` line that follows. False when
// the header is not one of these forms or names no fixed path.
bool script_interpreter(const std::string &head, std::string &out) {
    if (head.compare(0, 2, "#!") != 0) {
        return false;
    }
    const size_t eol = std::min(head.find('\n'), head.size());
    size_t i = skip_blanks(head, 2);
    size_t j = i;
    while (j < eol && !is_blank(head[j])) {
        ++j;
    }
    std::string shebang = head.substr(i, j - i);
    if (shebang != "/bin/sh") {
        out = shebang;
        return !out.empty();
    }
    if (eol >= head.size()) {
        return false;
    }
    Word command = read_word(head, eol + 1);
    if (!command.literal || command.value != "exec") {
        return false;
    }
    Word program = read_word(head, skip_blanks(head, command.end));
    out = program.value;
    return program.literal && !out.empty();
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// ---- the refusal ------------------------------------------------------------------------

[[noreturn]] void refuse(py::handle venv, py::handle script, const std::string &what,
                         const std::string *elsewhere) {
    py::object message = py::str("The virtual environment at ") + text_of(venv);
    message = message + py::str(" is not the one its scripts run: " + what);
    if (elsewhere != nullptr) {
        message = message + fs_text(*elsewhere);
    }
    message = message + py::str(" (moved or copied?); recreate it with "
                                "`python3 -m venv --clear` and install its packages again");
    raise_file_not_found(script, message);
}

} // namespace

void check_own_environment(py::handle venv, py::handle activate, py::handle program) {
    const std::string location = fs_bytes(venv);
    const std::string activate_path = fs_bytes(activate);
    const std::string program_path = fs_bytes(program);

    std::string script;
    if (!read_head(activate_path, activate, kActivateLimit, script)) {
        refuse(venv, activate, "bin/activate is not a regular file", nullptr);
    }
    std::vector<std::string> assigned;
    if (!fixed_assignments(script, assigned)) {
        refuse(venv, activate, "bin/activate leaves a quote open, so it cannot be sourced",
               nullptr);
    }
    if (assigned.empty()) {
        refuse(venv, activate, "bin/activate sets VIRTUAL_ENV to no fixed path", nullptr);
    }
    for (const std::string &value : assigned) {
        if (!same_file(value, location)) {
            refuse(venv, activate, "bin/activate sets VIRTUAL_ENV to ", &value);
        }
    }

    const std::string bin = directory_of(program_path);
    const std::string script_name = "bin/" + program_path.substr(bin.size() + 1);
    std::string head;
    std::string interpreter;
    if (!read_head(program_path, program, kScriptHeadLimit, head) ||
        !script_interpreter(head, interpreter)) {
        refuse(venv, program, script_name + " names no interpreter", nullptr);
    }
    if (!same_file(directory_of(interpreter), bin) || !is_regular_file(interpreter)) {
        refuse(venv, program, script_name + " runs the interpreter ", &interpreter);
    }
}

} // namespace quarn::update
