# The project's entry points; each does all of its own set-up.
.PHONY: demo test bench check-sanitize lint clean

# The suite on the default Python and every pyenv CPython 3.8 to 3.13 on the machine.
test:
	tools/test-all.sh

# A real update of a throwaway environment against a generated local index.
demo:
	tools/demo.sh

# Speed and memory figures (not tests).
bench:
	tools/bench.sh

# The behaviour suite against an AddressSanitizer/UBSan build of the extension.
check-sanitize:
	tools/check-sanitize.sh

lint:
	tools/lint.sh

clean:
	rm -rf build demo-work
