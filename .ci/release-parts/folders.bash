# shellcheck shell=bash
# Part of .ci/release: OUTDIR and the scratch folder. Both are made before
# anything is built, once their room is found enough; every artefact is
# written into a hidden staging folder in OUTDIR, and renamed from there
# into OUTDIR once all are made. However the release ends, the exit trap
# (or, after SIGKILL, the watcher) puts back what is not the whole release
# (putting-back.bash).
#   make_folders OUTDIR      starts the watcher and the exit trap, makes
#                            OUTDIR, its staging folder and the scratch
#                            folder; sets outdir (now its real path),
#                            staging, out, scratch and stage, and TMPDIR
#                            for the tools
#   move_into_outdir OUTDIR  the made artefacts and SHA256SUMS into OUTDIR
# Reads outdir and scratch_base (checks.bash) and self (the driver's); the
# builds that run are kept in running, by process group (artefacts.bash).
declare -A running=()
signal_line=

# The watcher, in a session of its own (out of reach of Ctrl-C and a closed
# terminal), ignoring the signals that end the release; it is told each
# thing to put back before that thing is made. Only this script holds the
# pipe's writing end: the builds, which outlive a moment, are started
# without it.
start_watcher() {
  exec 9> >(trap '' HUP INT TERM QUIT; exec setsid "$BASH" "$self" --put-back-after >/dev/null)
}
tell_watcher() {  # WHAT VALUE
  printf '%s\0%s\0' "$1" "$2" >&9
}

finish() {
  local status=$? line= kept
  # Put back to the end: neither a second Ctrl-C nor a failing command stops it.
  trap - EXIT ERR
  trap '' HUP INT TERM QUIT
  set +e
  if [ "$status" -eq 0 ]; then
    rm -rf -- "$scratch"
    tell_watcher done ""
    exit 0
  fi
  # Not waited for by wait: in a trap that interrupted a wait, bash may
  # wait for a build it has already reaped, for ever.
  end_groups "${!running[@]}"
  # A failure is status 1, whatever the failing tool's status was.
  [ -n "$signal_line" ] || status=1
  if [ -n "$signal_line" ]; then
    line=$signal_line
  elif [ -n "$scratch" ] && { grep -qs 'No space left on device' "$scratch"/*.log || nearly_full; }; then
    line=$(out_of_room)
    [ -z "${kept_log:-}" ] || rm -f -- "$kept_log"
  elif [ -n "$scratch" ] && [ -s "$scratch/line" ]; then
    line=$(head -n 1 "$scratch/line")
  elif [ -n "$scratch" ] && [ -d "$scratch" ]; then
    # A step that failed with no line of its own: what the tools said is
    # kept, and the line says where.
    kept=$(mktemp -p "$scratch_base" --suffix=.log kelvast-release-failed-XXXXXX 2>/dev/null) &&
      cp -- "$scratch/errors.log" "$kept" 2>/dev/null ||
      { rm -f -- "${kept:-}"; kept=; }
    line="release: failed at line ${failed_line:-?} of $(part_name "${failed_source:-}") (${failed_command%%$'\n'*})"
    line+="${kept:+; what the tools said is kept in $(shown "$kept")}"
  fi
  put_back
  tell_watcher done ""
  [ -z "$line" ] || printf '%s\n' "$line" >&3
  exit "$status"
}
# The file a failed command is in, as the tree names it.
part_name() {  # SOURCE-PATH
  case $1 in
    "${self%/*}"/*) printf '.ci/%s' "${1#"${self%/*}/"}" ;;
    *) printf '.ci/release' ;;
  esac
}
# The exit trap, and the signals that end the release, from here on.
set_traps() {
  local signal
  trap finish EXIT
  for signal in HUP INT TERM QUIT; do
    # shellcheck disable=SC2064
    trap "signal_line='release: ended by SIG$signal; OUTDIR is as it was'; exit $((128 + $(kill -l $signal)))" "$signal"
  done
  set -E
  trap 'failed_command=$BASH_COMMAND failed_line=$LINENO failed_source=${BASH_SOURCE[0]}' ERR
}

# The file system that holds a folder, as a line names it.
file_system() {  # FOLDER
  local type target
  df --output=fstype,target -- "$1" 2>/dev/null | tail -n 1 | {
    read -r type target && printf '%s, mounted on %s' "$type" "$(shown "$target")"
  }
}
# The bytes and files that this user can still write on a folder's file
# system: root may use the blocks kept for root. No limit on files is -1.
room_of() {  # FOLDER
  local room
  room=$(stat -f -c '%a %f %S %c %d' -- "$1" 2>/dev/null) || return 1
  set -- $room
  local blocks=$1
  [ "$(id -u)" -ne 0 ] || blocks=$2
  echo "$((blocks * $3)) $([ "$4" -eq 0 ] && echo -1 || echo "$5")"
}
# Whether TMPDIR's or OUTDIR's file system has less than 1 MiB or 50 files
# left: a full one may not even hold the line a tool wrote of it.
nearly_full() {
  local folder room
  for folder in "$scratch_base" "$outdir"; do
    room=$(room_of "$folder" 2>/dev/null) || continue
    [ "${room% *}" -ge 1048576 ] && { [ "${room#* }" -lt 0 ] || [ "${room#* }" -ge 50 ]; } || return 0
  done
  return 1
}
# The line for a file system that ran full while the release was built:
# the one of TMPDIR and OUTDIR that has less room left.
out_of_room() {
  local tmp_room out_room which=TMPDIR folder=$scratch_base
  tmp_room=$(room_of "$scratch_base" 2>/dev/null) || tmp_room="0 0"
  out_room=$(room_of "$outdir" 2>/dev/null) || out_room="0 0"
  if [ "$(stat -c %d -- "$scratch_base")" = "$(stat -c %d -- "$outdir" 2>/dev/null)" ]; then
    which="TMPDIR and OUTDIR"
  elif [ "${out_room%% *}" -lt "${tmp_room%% *}" ]; then
    which=OUTDIR folder=$outdir
  fi
  printf 'release: the file system that holds %s (%s) ran out of room while the release was built; OUTDIR is as it was' \
    "$which" "$(file_system "$folder")"
}

make_folders() {  # OUTDIR
  local folder error
  start_watcher
  set_traps
  # OUTDIR, and the folders made for it, are made now, with a hidden
  # staging folder in it, to which every artefact is written: so OUTDIR is
  # found writable before anything is built, and gets the release by
  # renames alone, within its own file system, once all of it is made.
  tell_watcher outdir "$outdir"
  folder=$outdir
  while [[ "$folder" == */ && "$folder" != / ]]; do folder=${folder%/}; done
  while [ ! -e "$folder" ] && [ ! -L "$folder" ]; do
    made_folders=("$folder" ${made_folders[@]+"${made_folders[@]}"})
    folder=${folder%/*}
    folder=${folder:-/}
  done
  for folder in ${made_folders[@]+"${made_folders[@]}"}; do tell_watcher made "$folder"; done
  error=$(mkdir -p -- "$outdir" 2>&1) ||
    fail "OUTDIR: $(shown "$1"): cannot be made: $(reason "$error")"
  outdir=$(cd -- "$outdir" && pwd -P && echo x) && outdir=${outdir%$'\nx'}
  tell_watcher outdir "$outdir"
  # Its name is told before it is made: mktemp -u names it, mkdir makes it,
  # and a name taken meanwhile is only a failed mkdir.
  staging=$(mktemp -u -p "$outdir" .kelvast-release-XXXXXX)
  tell_watcher staging "$staging"
  error=$(mkdir -m 0700 -- "$staging" 2>&1) ||
    { staging=; fail "OUTDIR: $(shown "$1"): cannot write in it: $(reason "$error")"; }
  out=$staging
  check_room
  scratch=$(mktemp -u -p "$scratch_base" kelvast-release-XXXXXX)
  tell_watcher scratch "$scratch"
  error=$(mkdir -m 0700 -- "$scratch" 2>&1) ||
    { scratch=; fail "TMPDIR: $(shown "$scratch_base"): cannot write in it: $(reason "$error")"; }
  # What the tools say goes into the scratch folder; the exit trap tells it
  # in one line, or keeps it and says where.
  exec 2>>"$scratch/errors.log"
  # The compilers' and every tool's own temporary files go into it too.
  mkdir "$scratch/tmp"
  export TMPDIR=$scratch/tmp
  stage=$scratch
}
# Room enough, as far as it can be told up front: the scratch folder holds
# at most about 14 MiB and 1,000 files at once (the unpacked source, seven
# build trees, the trees packed again), OUTDIR's release about 1.5 MiB and
# 11 files; each is asked for twice that. A file system that holds both
# needs room for both.
check_room() {
  local tmp_needs=(32 2000) out_needs=(3 50) which folder room bytes files
  local -a needs
  if [ "$(stat -c %d -- "$scratch_base")" = "$(stat -c %d -- "$outdir")" ]; then
    tmp_needs=($((tmp_needs[0] + out_needs[0])) $((tmp_needs[1] + out_needs[1]))) out_needs=(0 0)
  fi
  for which in TMPDIR OUTDIR; do
    if [ "$which" = TMPDIR ]; then folder=$scratch_base needs=("${tmp_needs[@]}"); else folder=$outdir needs=("${out_needs[@]}"); fi
    [ "${needs[0]}" -gt 0 ] || continue
    room=$(room_of "$folder") || fail "$which: $(shown "$folder"): cannot tell the room on its file system"
    bytes=${room% *} files=${room#* }
    [ "$bytes" -ge $((needs[0] * 1048576)) ] ||
      fail "$which: $(shown "$folder"): no room: its file system ($(file_system "$folder")) has $((bytes / 1048576)).$((bytes * 10 / 1048576 % 10)) MiB free, and the release needs about ${needs[0]} MiB there"
    [ "$files" -lt 0 ] || [ "$files" -ge "${needs[1]}" ] ||
      fail "$which: $(shown "$folder"): no room: its file system ($(file_system "$folder")) has room for $files more files, and the release needs about ${needs[1]} there"
  done
}

# Into OUTDIR by renames alone, SHA256SUMS last; each name still free there
# (-n renames with no replace). A release stopped on the way has what was
# moved taken out again (.moving lists it), by the exit trap or the watcher.
move_into_outdir() {  # OUTDIR
  local name
  (cd "$out" && sha256sum -- "${made[@]}" >SHA256SUMS)
  printf '%s\n' "${made[@]}" SHA256SUMS >"$out/.moving"
  for name in "${made[@]}" SHA256SUMS; do
    mv -n -- "$out/$name" "$outdir/$name"
    [ ! -e "$out/$name" ] || fail "OUTDIR: $(shown "$1"): $name was made in it meanwhile, by something else; OUTDIR is as it was"
  done
  # The release is whole in OUTDIR: a signal from here on comes too late to
  # take it out again, and would be told as though it had. Ignored, the
  # signals are ignored by the last commands too.
  trap '' HUP INT TERM QUIT
  rm -- "$out/.moving"
  rmdir -- "$out"
  staging=
}
