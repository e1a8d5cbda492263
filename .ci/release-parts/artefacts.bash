# shellcheck shell=bash
# Part of .ci/release: the builds and the packing. Every build runs from the
# unpacked source, side by side, each by a workflow preset of its own; then
# each artefact is packed from what its build's install() rules put in
# place for its component (CMakeLists.txt says, once, what each holds), as
# a tree whose modes and times are the release's (normalise, in
# common.bash).
#   build_artefacts  runs every preset in $tree (and stays there)
#   pack_artefacts   packs the .debs, the .zip and the Linux tarballs into
#                    out, and adds them to made
# Reads tree and version (source.bash), stage and out (folders.bash),
# native_cc and native_cxx (checks.bash); keeps the builds that run in
# running (folders.bash), for the exit trap.

build_artefacts() {
  local preset i
  local -a presets=(deb zip arm64 armhf static-x86_64 static-aarch64 static-armv7) pids=() failed=() logs=()
  cd "$tree"
  for preset in "${presets[@]}"; do
    # CC and CXX name the native compilers; the other presets' toolchain
    # files name theirs. Each build is a process group of its own (setsid,
    # which needs no fork here), so that the exit trap or the watcher can
    # end it with every compiler it started; the watcher is told of it by
    # the build itself, before it starts, so that no moment is missed.
    (
      tell_watcher group "$BASHPID"
      CC=$native_cc CXX=$native_cxx exec setsid cmake --workflow --preset "$preset" 9>&-
    ) </dev/null >"$stage/build-$preset.log" 2>&1 &
    pids+=($!)
    running[$!]=$preset
  done
  for i in "${!presets[@]}"; do
    wait "${pids[$i]}" || failed+=("${presets[$i]}")
    unset 'running[${pids[$i]}]'
    tell_watcher ended "${pids[$i]}"
  done
  if [ "${#failed[@]}" -gt 0 ]; then
    for preset in "${failed[@]}"; do logs+=("$stage/build-$preset.log"); done
    fail_keeping "the ${failed[*]} workflow$([ "${#failed[@]}" -eq 1 ] || echo s) failed" "${logs[@]}"
  fi
}

pack_artefacts() {
  pack_deb build/program amd64
  pack_deb build/arm64 arm64
  pack_deb build/armhf armhf
  pack_zip build/windows
  pack_tarball build/static-x86_64 x86_64
  pack_tarball build/static-aarch64 aarch64
  pack_tarball build/static-armv7 armv7
}

# A component of a build, installed into a folder of the stage.
install_component() {  # BUILD COMPONENT FOLDER-IN-STAGE
  cmake --install "$1" --component "$2" --prefix "$stage/$3" >>"$stage/install.log"
}

# Each .deb is CPack's, for its control file and the Depends that
# dpkg-shlibdeps computed, packed again from its own files by dpkg-deb: as
# CPack makes its archives with the modes the files have on disk, and
# counts each folder at its size on disk (which the file system decides)
# in Installed-Size. Here Installed-Size is counted as dpkg-gencontrol
# counts a package's tree: each file (or link) ceil(size / 1024) KiB, once
# for hard links, and each folder (the top one too) or other entry 1.
installed_size() {  # TREE
  local total=0 type size inode links entry
  local -A seen=()
  for entry in "$1" "$1"/*; do
    [ "$entry" != "$1/DEBIAN" ] || continue
    [ "$entry" = "$1" ] && { total=$((total + 1)); continue; }
    while read -r type size inode links; do
      if [ "$type" = f ] || [ "$type" = l ]; then
        [ "$links" -gt 1 ] && [ -n "${seen[$inode]+set}" ] || total=$((total + (size + 1023) / 1024))
        seen[$inode]=1
      else
        total=$((total + 1))
      fi
    done < <(find "$entry" -printf '%y %s %i %n\n')
  done
  echo "$total"
}
pack_deb() {  # BUILD ARCHITECTURE
  local name=kelvast_${version}_$2.deb root=$stage/deb-tree depends library
  rm -rf "$root"
  dpkg-deb -R "$1/$name" "$root"
  sed -i "s/^Installed-Size: .*/Installed-Size: $(installed_size "$root")/" "$root/DEBIAN/control"
  normalise "$root"
  dpkg-deb --root-owner-group -Zgzip -z9 -b "$root" "$out/$name" >/dev/null
  made+=("$name")
  # The package depends on what its program was linked against, as
  # dpkg-shlibdeps computed it.
  depends=$(dpkg-deb -f "$out/$name" Depends)
  for library in libc6 zlib1g; do
    [[ "$depends" == *"$library"* ]] || fail "$name does not depend on $library (Depends: $depends)"
  done
}

# The .zip: the Windows build's zip component in one folder, zipped in
# sorted order by Info-ZIP's zip without extra fields. (CPack's own .zip,
# which the preset makes for a build by hand, is left aside: CMake 3.25's
# CPack adds the files in the order the folder happens to list them, and
# its libarchive writes each entry's owner, the builder's, in an extra
# field.) A zip's times are local times, here UTC.
pack_zip() {  # BUILD
  local name=kelvast-$version-windows-x86_64
  install_component "$1" zip "zip/$name"
  normalise "$stage/zip/$name"
  (cd "$stage/zip" && find "$name" -type f | LC_ALL=C sort | zip -q -X -D -9 -nw "$stage/$name.zip" -@)
  cp "$stage/$name.zip" "$out/"
  made+=("$name.zip")
}

# A Linux tarball: the static build's tarball component in one folder.
pack_tarball() {  # BUILD SYSTEM
  local name=kelvast-$version-linux-$2
  install_component "$1" tarball "$name"
  tarball "$name.tar.gz" "$name"
}
