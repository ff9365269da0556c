# The two commands: `make run` and `make test`. Both install what is missing first.
.PHONY: run test build bench lint bootstrap page

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test

run: build
	$(RELEASE_DIR)/tavro-desktop

build: bootstrap page
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TEST_BUILD=OFF
	cmake --build $(RELEASE_DIR) --target tavro-desktop -j $(JOBS)

test: bootstrap
	scripts/test

bench: bootstrap
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRO_TEST_BUILD=OFF
	cmake --build build/bench --target tavro_bench -j $(JOBS)
	build/bench/tavro_bench

lint: bootstrap
	scripts/lint

page:
	cd frontend && npm run build

bootstrap:
	scripts/bootstrap
