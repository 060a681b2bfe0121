#!/usr/bin/env bash
# fuzz-oom.sh [RUNS] [-j N] [--only a,b] : the allocation-fault fuzz programs
# oom_<target>, run by fuzz-all.sh --oom (see there).
exec "$(dirname "$0")/fuzz-all.sh" --oom "$@"
