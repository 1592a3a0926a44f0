# Thin entry points; the scripts install what they need.
.PHONY: run test bench format
run:
	scripts/run.sh
test:
	scripts/test.sh
bench:
	scripts/bench.sh
format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
