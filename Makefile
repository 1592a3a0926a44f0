# Thin entry points; the scripts install what they need (the demo names it).
.PHONY: run demo test bench release fuzz soak format
run:
	scripts/run.sh
demo:
	scripts/demo.sh
test:
	scripts/test.sh
bench:
	scripts/bench.sh
release:
	scripts/release.sh
# Every fuzz target for FUZZ_SECONDS (default 300) each.
fuzz:
	scripts/fuzz.sh
# The Release manager under mixed traffic for SOAK_MINUTES (default 30).
soak:
	scripts/soak.sh
format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
