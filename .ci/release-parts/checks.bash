# shellcheck shell=bash
# Part of .ci/release: the checks before anything is built, each refusal
# one line (fail, in common.bash) before OUTDIR or a scratch folder is made.
#   check_arguments OUTDIR  OUTDIR, TMPDIR and SOURCE_DATE_EPOCH, in the
#                           caller's folder; sets outdir and scratch_base
#   check_tools             what .ci/packages lists for the release, in the
#                           tree; sets bytes_packages, buildinfo_packages,
#                           bytes_checked, native_cc and native_cxx
#   check_clone             the clone's HEAD and its uncommitted changes;
#                           sets top and dirty, and defines git_
# Reads is_git_tree and allow_dirty (the driver's).

check_arguments() {  # OUTDIR
  # OUTDIR holds the release alone, so that SHA256SUMS can vouch for all of
  # it. A relative OUTDIR is the caller's.
  outdir=$1
  [ "${outdir:0:1}" = / ] || outdir=$PWD/$outdir
  if [ -e "$outdir" ] || [ -L "$outdir" ]; then
    [ -d "$outdir" ] || fail "$(shown "$1"): not a folder; name a new or empty folder for the release"
    # A folder that this user may write in but not list might hold
    # anything. find runs from /: it would otherwise go back to the
    # caller's folder, which this user may not be able to enter, and say so.
    local entries
    entries=$(cd / && find "$outdir" -mindepth 1 -maxdepth 1 -printf x -quit 2>&1) ||
      fail "OUTDIR: $(shown "$1"): cannot be listed, so it may hold something: $(reason "$entries"); name a new or empty folder that this user can list"
    [ -z "$entries" ] ||
      fail "$(shown "$1"): not empty; name a new or empty folder, which then holds the release alone"
  fi
  # CMake 3.25 cannot build in a folder whose path holds a ' or a ; (it
  # loses gcc's library folders), nor some other marks; the scratch folder's
  # path is TMPDIR's, so TMPDIR must be plain: letters (any script), digits,
  # spaces and /._+,@=~-. Refused rather than moved elsewhere, so that
  # nothing is written where the caller did not say.
  # A relative TMPDIR is the caller's, as OUTDIR is.
  scratch_base=${TMPDIR:-/tmp}
  local resolved
  # (A folder behind one that this user cannot enter is none to it.)
  { [ -d "$scratch_base" ] && resolved=$(cd -- "$scratch_base" 2>/dev/null && pwd -P && echo x); } ||
    fail "TMPDIR: $(shown "$scratch_base"): not a folder, or not one that this user can enter"
  scratch_base=${resolved%$'\nx'}
  LC_ALL=C.UTF-8 grep -qxP '[\p{L}\p{M}0-9 /._+,@=~-]*' <<<"$scratch_base" && [[ "$scratch_base" != *$'\n'* ]] ||
    fail "TMPDIR: $(shown "$scratch_base"): holds a mark that CMake cannot build in; set TMPDIR to a folder whose path holds only letters, digits, spaces and /._+,@=~-"
  # Every time stamp is taken from it: a number of seconds, or else unset.
  [ -z "${SOURCE_DATE_EPOCH:-}" ] || [[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] ||
    fail "SOURCE_DATE_EPOCH: $(shown "$SOURCE_DATE_EPOCH"): not a number of seconds since 1970-01-01 UTC; set it to one, or unset it"
}

# Every tool and file that .ci/packages lists for the release, checked
# before anything is built: a missing one stops the release with the
# command that installs its package.
check_tools() {
  local want=release listed package version item path
  local -a line checked=() missing=()
  # git is needed only to export the source from a clone.
  [ "$is_git_tree" = no ] || want=release,release-git
  listed=$(awk -v want="$want" -f .ci/packages.awk .ci/packages 2>&1) || fail "$listed"
  bytes_packages=() buildinfo_packages=() bytes_checked=()
  while read -r -a line; do
    package=${line[0]} version=${line[1]}
    if [ "$version" = bytes ]; then bytes_packages+=("$package"); else buildinfo_packages+=("$package"); fi
    for item in "${line[@]:2}"; do
      checked+=("$item" "$package")
      [ "$version" = buildinfo ] || bytes_checked+=("$item")
    done
  done <<<"$listed"
  local i tool
  for ((i = 0; i < ${#checked[@]}; i += 2)); do
    tool=${checked[i]}
    if [ "${tool:0:1}" = / ]; then
      [ -f "$tool" ] || missing+=("${checked[i + 1]}")
    else
      # command -v names a file that is there but cannot run, too.
      path=$(command -v "$tool") && [ -f "$path" ] && [ -x "$path" ] || missing+=("${checked[i + 1]}")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] || fail "missing what the release is built with; as root, run: $(install_command "${missing[@]}")"
  # The compilers, by their full paths: CMake would otherwise take the cc
  # and c++ alternatives (which may be Clang) for the native builds, and
  # the MinGW toolchain names the win32 flavour, not its alternative.
  native_cc=$(readlink -f "/usr/bin/$native_triplet-gcc")
  native_cxx=$(readlink -f "/usr/bin/$native_triplet-g++")
}
native_triplet=x86_64-linux-gnu

# The command, for root, that installs the missing PACKAGEs.
install_command() {  # PACKAGE...
  local packages added arch first= package architectures run
  local -a install=() reinstall=()
  packages=$(printf '%s\n' "$@" | sort -u | xargs)
  # A package of another architecture needs that architecture added first.
  added=$(dpkg --print-foreign-architectures 2>/dev/null || true)
  architectures=$(dpkg --print-architecture 2>/dev/null || true)$'\n'$added
  for arch in $(printf '%s\n' "${bytes_packages[@]}" "${buildinfo_packages[@]}" | sed -n 's/^[^:]*://p' | sort -u); do
    [ "$arch" != "${architectures%%$'\n'*}" ] || continue
    if [[ " $packages " == *":$arch "* ]] && ! grep -qx "$arch" <<<"$added"; then
      first+="dpkg --add-architecture $arch && "
    fi
  done
  [ -z "$first" ] || first+="apt-get update && "
  # A package that is installed but lacks the file is one apt-get install
  # leaves as it is ("already the newest version"): it is installed again.
  for package in $packages; do
    arch=${package#*:}
    if [ "$arch" != "$package" ] && ! grep -qx "$arch" <<<"$architectures"; then
      install+=("$package")
    elif [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ]; then
      reinstall+=("$package")
    else
      install+=("$package")
    fi
  done
  run=${install[*]+apt-get install ${install[*]}}
  [ "${#reinstall[@]}" -eq 0 ] || run+="${run:+ && }apt-get install --reinstall ${reinstall[*]}"
  printf '%s' "$first$run"
}

# A clone owned by another user is one git would refuse ("dubious
# ownership"): this one is trusted, since its scripts run anyway. Nothing is
# written into it (no optional locks) and its fsmonitor hook is not run.
git_() {
  git -c safe.directory="$top" -c core.fsmonitor=false --no-optional-locks "$@"
}
check_clone() {
  top=$(pwd -P)
  dirty=no
  [ "$is_git_tree" = yes ] || return 0
  git_ rev-parse --verify -q HEAD >/dev/null ||
    fail "$(shown "$top"): git cannot read this clone's HEAD; run 'git -c safe.directory=\"$top\" status' there to see why"
  [ -z "$(git_ status --porcelain --untracked-files=no)" ] || dirty=yes
  [ "$dirty" = no ] || [ "$allow_dirty" = yes ] ||
    fail "the work tree has uncommitted changes to tracked files; commit them, or try things out with --allow-dirty"
}
