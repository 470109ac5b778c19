# make test   sets everything up and runs every test (C++, sanitizers, Python, abi3 imports).
# make demo   sets everything up and runs the quickstart example against a real orchestrator.
# make bench  runs the benchmarks and writes bench/results/.
# make soak   several clients mixing every command for SOAK_SECONDS (600), then the figures.
# make wheel-windows  builds dist/kelto-<version>-cp39-abi3-win_amd64.whl (cross-built, MinGW-w64).
# make fuzz   fuzzes each input the project reads for FUZZ_SECONDS (default 180) per target.
.PHONY: setup build test demo bench soak fuzz format clean wheel-windows

setup:
	scripts/setup.sh

build: setup
	.venv/bin/cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(CURDIR)/.venv/bin/python >/dev/null
	.venv/bin/cmake --build build/release -j $$(nproc)

test:
	scripts/test.sh

demo: build
	PYTHONPATH=$(CURDIR)/build/release/kelto-python .venv/bin/python examples/quickstart.py

bench: build
	scripts/bench.sh

soak: build
	PYTHONPATH=$(CURDIR)/build/release/kelto-python .venv/bin/python scripts/soak.py --seconds $${SOAK_SECONDS:-600}

wheel-windows: setup
	scripts/windows_wheel.sh dist

FUZZ_SECONDS ?= 180
fuzz: setup
	scripts/fuzz.sh $(FUZZ_SECONDS)

format:
	clang-format-14 -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf build target
