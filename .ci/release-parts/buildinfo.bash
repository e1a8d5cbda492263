# shellcheck shell=bash
# Part of .ci/release: the buildinfo, what the release was built with. Each
# package whose files go into an artefact or shape its bytes is listed with
# its version in Installed-Build-Depends: those .ci/packages marks bytes,
# and those that hold the files the builds used, as the builds themselves
# tell them (CMake's compilers and binutils, the compilers' own programs and
# libraries, the headers they read); every other package the release
# checks for is listed in Build-Tools.
#   write_buildinfo  writes kelvast-VERSION.buildinfo into out, and adds it
#                    to made
# Runs in $tree, after the builds (artefacts.bash). Reads bytes_packages,
# buildinfo_packages, bytes_checked and native_cc (checks.bash), and what
# export_source set (source.bash).

# A file's real path: a command is looked up on PATH.
real_path() {
  local path=$1
  [ "${path:0:1}" = / ] || path=$(command -v "$path") || fail "$(shown "$1"): not found"
  readlink -f "$path"
}
# The packages that hold FILEs (real paths), each once, with their
# versions. dpkg is asked once for all (it reads every package's file list
# each time); a file it knows only under /lib, before the merge, is asked
# again so.
packages_of() {
  local owners path
  owners=$(dpkg-query -S "$@" 2>"$stage/unowned" || true)
  {
    grep -v '^diversion' <<<"$owners" | sed 's/: .*//'
    sed -n 's/^dpkg-query: no path found matching pattern //p' "$stage/unowned" |
      while read -r path; do
        owners=$(dpkg-query -S "${path#/usr}" 2>/dev/null) || fail "no package holds $(shown "$path")"
        grep -v '^diversion' <<<"$owners" | head -n 1 | sed 's/: .*//'
      done
  } | tr ',' '\n' | sed 's/^ //' | sort -u | versions
}
# PACKAGEs, one a line, as the buildinfo lists them: by name (with the
# architecture where several may be installed) and version.
versions() {
  xargs dpkg-query -W -f='${binary:Package} (= ${Version})\n' | sort -u
}
# The compilers each build used, as CMake found them, by their real paths.
compilers() {
  cat build/*/CMakeFiles/[0-9]*/CMake{C,CXX,RC}Compiler.cmake 2>/dev/null |
    sed -n 's/^set(CMAKE_\(C\|CXX\|RC\)_COMPILER "\(.\+\)")$/\2/p' | sort -u |
    while read -r compiler; do real_path "$compiler"; done | sort -u
}
# Every header the programs were compiled with, as the compilers listed
# them: the C libraries', the kernel's, MinGW's, zlib's. A depfile escapes
# a space in a name as "\ "; the scratch folder's own files are left out.
headers() {
  local header
  find build -name '*.o.d' -o -name '*.obj.d' | xargs -d '\n' cat | sed 's/\\ /\x01/g' |
    tr -s ' \\' '\n\n' | tr '\001' ' ' | grep '^/' | sort -u |
    while read -r header; do
      [[ "$header" == "$stage"/* ]] || readlink -f "$header"
    done | sort -u
}
# Every file that goes into an artefact or shapes its bytes.
built_with() {
  local compiler library item
  cat "$stage/compilers"
  # What each build's C compiler runs and links in: the assembler, the
  # linker, the compilers proper (cpp's cc1 for C), their runtime
  # libraries, and the C library (MinGW's: its kernel32).
  sed -n 's/^set(CMAKE_C_COMPILER "\(.\+\)")$/\1/p' build/*/CMakeFiles/[0-9]*/CMakeCCompiler.cmake | sort -u |
    while read -r compiler; do
      real_path "$("$compiler" -print-prog-name=ld)"
      real_path "$("$compiler" -print-prog-name=as)"
      real_path "$("$compiler" -print-prog-name=cc1)"
      real_path "$("$compiler" -print-prog-name=cc1plus)"
      real_path "$("$compiler" -print-libgcc-file-name)"
      real_path "$("$compiler" -print-file-name=libstdc++.a)"
      library=$("$compiler" -print-file-name=libc.a)
      [ "${library:0:1}" = / ] || library=$("$compiler" -print-file-name=libkernel32.a)
      real_path "$library"
    done
  headers | grep . || fail "no compiler listed the headers it read"
  # The binutils each build used.
  sed -n 's/^CMAKE_\(AR\|RANLIB\|STRIP\|OBJCOPY\|LINKER\):FILEPATH=\(.\+\)/\2/p' build/*/CMakeCache.txt |
    while read -r tool; do real_path "$tool"; done
  # What the release checked for of the packages that shape the bytes
  # (those packages are listed by name too: a symbols file is dpkg's own).
  for item in "${bytes_checked[@]}"; do
    [[ "$item" == /var/lib/dpkg/* ]] || real_path "$item"
  done
  # CPack's own module and the libarchive that cmake packs with.
  real_path /usr/share/cmake-"$(cmake --version | sed -n 's/^cmake version \([0-9]*\.[0-9]*\).*/\1/p')"/Modules/CPack.cmake
  real_path "$(ldd "$(command -v cmake)" | sed -n 's/.*libarchive[^ ]* => \([^ ]*\).*/\1/p')"
  # dpkg-shlibdeps is a front-end of dpkg's Perl modules, which compute the
  # Depends from the symbols files.
  real_path /usr/share/perl5/Dpkg/Shlibs.pm
}
# What binutils' programs are front-ends of: libbfd and its kin (the
# native binutils' in libbinutils) do the assembling, linking and
# stripping. Read from the programs FILEs name, one a line.
binutils_libraries() {
  local tool library
  while read -r tool; do
    case ${tool##*/} in
      *-as | *-ld | *-ld.bfd | *-strip | *-objcopy | *-ar | *-ranlib | *-objdump | *-windres)
        ldd "$tool" 2>/dev/null |
          sed -n 's/^[[:space:]]*\(libbfd\|libopcodes\|libctf\|libsframe\)[^ ]* => \(\/[^ ]*\).*/\2/p' ;;
    esac
  done | while read -r library; do real_path "$library"; done
}
# The state of the archive the packages came from: each of APT's sources,
# with the date of the lists that APT last fetched from it.
archive_state() {
  local uri suite key list release date
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(METAKEY) $(FILENAME)' 2>/dev/null |
    while read -r uri suite key list; do
      release=${list%%_"${key//\//_}"*}
      for release in "${release}_InRelease" "${release}_Release"; do
        [ -f "$release" ] && break
      done
      [ -f "$release" ] || continue
      date=$(sed -n 's/^Date: //p' "$release" | head -n 1)
      date=$(date -u -d "$date" +%Y-%m-%dT%H:%M:%SZ 2>/dev/null) || date="no date"
      echo " $uri $suite $date"
    done | sort -u
}
# Of PACKAGEs (name:arch), those whose installed version no source of APT
# holds as it last fetched them: a snapshot of the archive at the dates
# above does not have them either.
not_in_archive() {  # PACKAGE...
  apt-cache policy -- "$@" 2>/dev/null | awk '
    /^[^ ].*:$/ { finish(); package = substr($0, 1, length($0) - 1); installed = ""; inside = 0; found = 0; next }
    /^  Installed: / { installed = $2 }
    /^ \*\*\* / { inside = 1; next }
    /^     [^ ]/ { inside = 0 }
    inside && /^ +[0-9]+ / && $2 != "/var/lib/dpkg/status" { found = 1 }
    function finish() { if (package != "" && installed != "" && installed != "(none)" && !found) print package " (= " installed ")" }
    END { finish() }'
}

write_buildinfo() {
  local -a compiler_paths built_with_paths listed
  local compiler_owners buildinfo=kelvast-$version.buildinfo compiler missing
  compilers >"$stage/compilers"
  built_with | sort -u >"$stage/built-with"
  binutils_libraries <"$stage/built-with" | sort -u >>"$stage/built-with"
  mapfile -t compiler_paths <"$stage/compilers"
  mapfile -t built_with_paths <"$stage/built-with"
  [ "${#compiler_paths[@]}" -gt 0 ] || fail "no build names its compilers"
  compiler_owners=$(dpkg-query -S "${compiler_paths[@]}") || fail "no package holds one of the compilers"
  { packages_of "${built_with_paths[@]}"; printf '%s\n' "${bytes_packages[@]}" | versions; } | sort -u >"$stage/shaping"
  # Every other package that the release checks for: the ones whose
  # programs or links name the compilers (gcc, g++ and the cross ones), run
  # the build or look at it. None of their files reaches an artefact or
  # shapes its bytes.
  printf '%s\n' "${bytes_packages[@]}" "${buildinfo_packages[@]}" | versions | comm -23 - "$stage/shaping" >"$stage/tools"
  {
    echo "Format: kelvast release buildinfo 2"
    echo "Source: kelvast $version"
    echo "Source-Tarball: $source_tarball"
    echo "Source-Tarball-SHA256: $source_sha256"
    echo "Commit: $commit"
    echo "Tree: $tree_state"
    echo "Source-Export: $source_export"
    echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
    echo "Build-Architecture: $(dpkg --print-architecture)"
    echo "Build-Environment: umask 022, TZ=UTC, LC_ALL=C.UTF-8, PATH=$PATH, no HOME, no build variables"
    echo "Compilers:"
    for compiler in "${compiler_paths[@]}"; do
      echo " $compiler $(awk -F ': ' -v path="$compiler" '$2 == path { print $1 }' <<<"$compiler_owners" |
                           tr ',' '\n' | sed 's/^ //' | xargs dpkg-query -W -f='${binary:Package} (= ${Version})\n' | xargs)"
    done
    echo "Versions: another version of a package in Installed-Build-Depends may change the artefacts' bytes; another version of one in Build-Tools changes this buildinfo alone"
    echo "Installed-Build-Depends:"
    sed 's/^/ /' "$stage/shaping"
    echo "Build-Tools:"
    sed 's/^/ /' "$stage/tools"
    echo "Archive-State:"
    archive_state
    mapfile -t listed < <(sed 's/ .*//' "$stage/shaping" "$stage/tools")
    missing=$(not_in_archive "${listed[@]}" | xargs)
    echo "Not-In-Archive-State: ${missing:-none}"
  } >"$stage/$buildinfo"
  cp "$stage/$buildinfo" "$out/"
  made+=("$buildinfo")
}
