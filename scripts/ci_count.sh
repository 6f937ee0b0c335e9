# shellcheck shell=bash
# Sourced by every script that configures a CMake build tree, builds the
# Debian package or bootstraps a root. `ci_count KIND` (cmake-trees,
# package-builds, roots) notes one more of KIND, as it runs, in the file that
# scripts/test.sh names in KELVO_CI_COUNTS; run alone, a script notes nothing.
ci_count() {
    [ -z "${KELVO_CI_COUNTS:-}" ] || echo "$1" >>"$KELVO_CI_COUNTS"
}
