# Thin entry points; the scripts install what they need.
.PHONY: run test bench release format
run:
	scripts/run.sh
test:
	scripts/test.sh
bench:
	scripts/bench.sh
release:
	scripts/release.sh
format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
