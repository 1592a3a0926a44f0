# Thin entry points; the scripts install what they need (the demo names it).
.PHONY: run demo test bench release format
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
format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')
