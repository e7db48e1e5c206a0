# The phases of the test command and their order, for make -j3 --output-sync=target, which
# scripts/phases runs (scripts/test through it; tests/harness with stand-in commands).
# Three lanes: the builds, one after the other; the test phases (style, each preset's tests, the
# fuzz run), one at a time, each after its own build and the test phases before it; and the
# package test (release-msi), after the release phase that makes its inputs. So a test phase runs
# beside the builds that follow its own, never beside another test phase but the package test,
# which mostly waits (on Wine's installer, and on velmora staying up for its settle time: about a
# tenth of a core) and would otherwise hold up every test phase after it; style, which builds
# nothing, goes first, beside the first build; the harness test comes before everything. A phase that fails stops the run. Each phase has a bound in seconds,
# five to twenty times its wall time on two cores (the README gives the whole command's: 6 to
# 12 minutes); bound.all is the whole run's.
here := $(dir $(lastword $(MAKEFILE_LIST)))
PRESETS := style windows windows-clang release fuzz asan tsan native
COMMAND := bash scripts/test --phase
ROWS := build/phases

bound.all := 2700
bound.harness := 60
bound.layers := 60
bound.style := 300
bound.build := 600
bound.release := 600
bound.release-msi := 1200
bound.test := 600
bound.windows-test := 900
bound.windows-clang-test := 900
bound = $(or $(bound.$1),$(bound.$(lastword $(subst -, ,$1))))

build_of = $(if $(filter style,$1),,$(if $(filter release,$1),release,$1-build))
test_of = $(if $(filter style,$1),style,$(if $(filter release,$1),release-msi,$1-test))
builds := harness layers $(foreach p,$(PRESETS),$(call build_of,$p))
tests := $(filter-out release-msi,$(foreach p,$(PRESETS),$(call test_of,$p)))
package := $(filter release-msi,$(foreach p,$(PRESETS),$(call test_of,$p)))
phases := harness layers $(foreach p,$(PRESETS),$(call build_of,$p) $(call test_of,$p))
$(if $(filter-out $(words $(PRESETS)),$(words $(sort $(PRESETS)))),$(error a preset named twice: $(PRESETS)))

all: $(builds) $(tests) $(package)
plan:
	@echo $(bound.all) $(phases)
.PHONY: all plan $(phases)

# Each phase of a lane after the one before it (order-only: it needs nothing that one makes).
after = $(if $(word 2,$1),$(eval $(word 2,$1): | $(word 1,$1))$(call after,$(wordlist 2,$(words $1),$1)))
$(call after,$(builds))
$(call after,harness $(tests))
$(call after,harness $(package))
# A preset's tests after its build.
$(foreach p,$(PRESETS),$(if $(call build_of,$p),$(eval $(call test_of,$p): $(call build_of,$p))))

$(phases):
	@exec python3 $(here)phases run $@ --bound $(or $(call bound,$@),$(error no bound for $@)) --rows $(ROWS) --stop $$PPID -- $(COMMAND) $@
