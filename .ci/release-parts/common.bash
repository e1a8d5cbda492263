# shellcheck shell=bash
# Part of .ci/release: what every other part uses. How a failure is told,
# how a path or a tool's reason is shown in its line, and how a tree is
# packed so that its bytes depend on nothing but its files.
#
# Reads scratch (folders.bash), scratch_base (checks.bash), stage, out and
# SOURCE_DATE_EPOCH; adds to made, the artefacts made, in the order
# SHA256SUMS lists them.
made=()

# Every failure is one line on the caller's stderr (fd 3); once the scratch
# folder is made, what the tools say goes into its errors.log instead, and
# the line is written by the exit trap (so that a subshell's failure, too,
# gives one line, and the first), after everything is put back.
fail() {
  if [ -n "$scratch" ] && [ -d "$scratch" ]; then
    [ -e "$scratch/line" ] || printf 'release: %s\n' "$*" >"$scratch/line"
  else
    printf 'release: %s\n' "$*" >&3
  fi
  exit 1
}
# Fails with one line that says where LOGs are kept: together, in one file
# in TMPDIR beside the scratch folder. A build that failed for want of room
# keeps nothing: the exit trap removes it and says which file system.
fail_keeping() {  # WHAT-FAILED LOG...
  local what=$1
  shift
  kept_log=$(mktemp -p "$scratch_base" --suffix=.log kelvast-release-failed-XXXXXX) ||
    fail "$what; its output could not be kept in TMPDIR"
  tail -n +1 -- "$@" >"$kept_log"
  fail "$what; the build output is kept in $(shown "$kept_log")"
}
kept_log=
# A path as an error line shows it: quoted when it holds a control
# character, so that the line stays one.
shown() {
  if [[ "$1" == *[[:cntrl:]]* ]]; then printf '%s' "${1@Q}"; else printf '%s' "$1"; fi
}
# The reason as the tool gave it: the text after its last ": ".
reason() {  # TOOL'S-ERROR-TEXT
  local text=${1%%$'\n'*}
  printf '%s' "${text##*: }"
}

# Files, folders and programs as the release holds them, whatever the
# umask, TMPDIR's setgid bit or default ACL gave them: folders and programs
# 0755, other files 0644, every time the release's.
normalise() {  # FOLDER
  find "$1" -type d -exec chmod 00755 {} +
  find "$1" -type f -perm -u=x -exec chmod 00755 {} +
  find "$1" -type f ! -perm -u=x -exec chmod 00644 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}
# A tarball whose bytes depend on nothing but its files: sorted names, the
# release's time, owner root, modes 0644 and 0755, gzip without a name or
# time of its own.
tarball() {  # NAME FOLDER-IN-STAGE
  normalise "$stage/$2"
  tar -C "$stage" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
      --mode='u=rwX,go=rX' --format=gnu -cf - "$2" | gzip -9n >"$out/$1"
  made+=("$1")
}
