# make test   sets everything up and runs every test (C++, sanitizers, Python, abi3 imports).
# make demo   sets everything up and runs the quickstart example against a real orchestrator.
# make bench  runs the benchmarks and writes bench/results/.
# make fuzz   fuzzes each input the project reads for FUZZ_SECONDS (default 180) per target.
.PHONY: setup build test demo bench fuzz format clean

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

FUZZ_SECONDS ?= 180
fuzz: setup
	scripts/fuzz.sh $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf build target
