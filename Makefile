# The project's entry points; each does all of its own set-up.
.PHONY: demo test check bench check-sanitize lint dist clean

# The suite on the default Python and every pyenv CPython 3.8 to 3.13 on the machine.
test:
	tools/test-all.sh

# The quick loop: the behaviour tests on the default Python, then lint.
check:
	tools/check.sh

# A real update of a throwaway environment against a generated local index.
demo:
	tools/demo.sh

# Speed and memory figures (not tests).
bench:
	tools/bench.sh

# The behaviour suite against an AddressSanitizer/UBSan build of the extension.
check-sanitize:
	tools/check-sanitize.sh

# ruff, clang-format and clang-tidy, installed at fixed versions into build/venv-lint.
lint:
	tools/lint.sh

# The sdist and a manylinux wheel per CPython 3.8 to 3.13 here, checked and installed.
dist:
	tools/dist.sh

clean:
	rm -rf build demo-work dist
