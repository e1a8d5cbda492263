# shellcheck shell=bash
# Part of .ci/release: putting OUTDIR and TMPDIR back as they were, by the
# release's exit trap or by its watcher (the release run again with
# --put-back-after), once the builds are ended.
#
# What there is to put back, as the release makes it:
#   outdir        OUTDIR, as an absolute path
#   made_folders  the folders made for OUTDIR, outermost first
#   staging       OUTDIR's hidden staging folder; its .moving lists what was
#                 renamed from it into OUTDIR, or is being renamed
#   scratch       the scratch folder in TMPDIR
staging= scratch= outdir=
made_folders=()

# Whether a process of one of the process groups PGID, or the process PGID
# itself, is still running. A zombie runs no more, and one whose parent has
# gone may never be reaped (not every first process of a container reaps
# orphans).
group_runs() {  # PGID...
  local -A wanted=()
  local group stat line rest state pgrp
  for group; do wanted[$group]=1; done
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    # pid (comm) state ppid pgrp ...: comm may hold anything, ")" too.
    rest=${line##*) }
    state=${rest%% *} rest=${rest#* } rest=${rest#* } pgrp=${rest%% *}
    [ "$state" = Z ] || { [ -z "${wanted[$pgrp]+set}" ] && [ -z "${wanted[${line%% *}]+set}" ]; } || return 0
  done
  return 1
}
# Ends the builds, each a process group of its own, and waits until none of
# their processes runs, so that nothing writes into a folder being removed.
# A build not yet in a group of its own (setsid makes it one) is ended by
# its number.
end_groups() {  # PGID...
  [ $# -gt 0 ] || return 0
  local group
  for group; do kill -KILL -- "-$group" "$group" 2>/dev/null || true; done
  local give_up=$((SECONDS + 30))
  while group_runs "$@" && [ "$SECONDS" -lt "$give_up" ]; do sleep 0.05; done
}
# OUTDIR as it was: what was moved into it from the staging folder taken
# out again, the staging folder and the scratch folder removed, and the
# folders made for OUTDIR removed again.
put_back() {
  local name i
  if [ -n "$staging" ] && [ -f "$staging/.moving" ]; then
    while IFS= read -r name; do
      [ -e "$staging/$name" ] || rm -f -- "$outdir/$name"
    done <"$staging/.moving"
  fi
  [ -z "$staging" ] || rm -rf -- "$staging"
  [ -z "$scratch" ] || rm -rf -- "$scratch"
  for ((i = ${#made_folders[@]} - 1; i >= 0; i--)); do
    rmdir -- "${made_folders[i]}" 2>/dev/null || true
  done
}

# The watcher: when the release is killed so that it cannot put things back
# itself (SIGKILL), this does, once the pipe on its standard input ends,
# which it does when the release has ended, however it ended. The release
# writes down it what there is to put back, as NUL-ended pairs
# (tell_watcher, in folders.bash).
watch_and_put_back() {
  local -A groups=()
  local what value
  while IFS= read -r -d '' what && IFS= read -r -d '' value; do
    case $what in
      group) groups[$value]=1 ;;
      ended) unset 'groups[$value]' ;;
      outdir) outdir=$value ;;
      made) made_folders+=("$value") ;;
      staging) staging=$value ;;
      scratch) scratch=$value ;;
      done) staging= scratch= made_folders=() ;;
    esac
  done
  end_groups "${!groups[@]}"
  put_back
}
