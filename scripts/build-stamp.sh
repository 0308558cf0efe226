# The front door's quick look at whether a built program is current, sourced by ./tallix.
#
# Asking Ninja costs tens of milliseconds even when nothing changed (it stats every input of the
# build and rereads its logs). Instead, a stamp is taken just before a build of the program starts
# and kept once the build succeeded; the program is current while nothing in the source tree is
# newer than the stamp. A file edited while the build ran is newer than the stamp, so it is never
# missed; a file added, removed or renamed changes its folder's time, which counts too. The build
# directories (build*/), .git and .cache are not part of the source tree, nor are the fuzz
# targets' corpora and findings (fuzz/corpus, fuzz/findings): inputs of the fuzz tests, which no
# program is built from. A reconfigure (the
# build directory's CMakeCache.txt newer than the stamp) or a missing program makes it stale as
# well. What lies outside the tree, such as the system's headers, is left to the full build.
#
#   build_is_current SOURCE_DIR BUILD_DIR STAMP PROGRAM   true when PROGRAM needs no build
#   build_stamp_begin STAMP                              before the build
#   build_stamp_commit STAMP                             after it succeeded
#   build_stamp_abandon STAMP                            after it failed

build_is_current() {
  local source_dir=$1 build_dir=$2 stamp=$3 program=$4
  [ -f "$stamp" ] && [ -x "$program" ] || return 1
  [ "$build_dir/CMakeCache.txt" -nt "$stamp" ] && return 1
  local newer
  newer=$(find "$source_dir" \( -path "$source_dir/build*" -o -path "$source_dir/.git" -o -path "$source_dir/.cache" \
                -o -path "$source_dir/fuzz/corpus" -o -path "$source_dir/fuzz/findings" \) \
            -prune -o -newer "$stamp" -print -quit 2>/dev/null) || return 1
  [ -z "$newer" ]
}

# Each run keeps its own pending stamp, so two builds at once cannot take each other's start.
build_stamp_begin() {
  mkdir -p "$(dirname "$1")" && : >"$1.pending.$$"
}

build_stamp_commit() {
  mv -f "$1.pending.$$" "$1"
}

build_stamp_abandon() {
  rm -f "$1.pending.$$"
}
