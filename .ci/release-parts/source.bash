# shellcheck shell=bash
# Part of .ci/release: the source. It is exported from the commit (or, with
# --allow-dirty, from the tracked files as they are) in a git repository of
# the release's own, packed as the source tarball, and unpacked again in a
# folder of its own, from which every other artefact is built; in a tree
# that is not a git checkout (an unpacked source tarball), that tree's own
# files are built, and no source tarball is made.
#   export_source  sets version, SOURCE_DATE_EPOCH (exported), commit,
#                  tree_state, source_export, source_tarball, source_sha256
#                  and tree, the unpacked source; adds the source tarball to
#                  made
# Reads is_git_tree and dirty (checks.bash), stage and out (folders.bash),
# native_cc and native_cxx (checks.bash); runs git_ (checks.bash).

export_source() {
  mkdir "$stage/export"
  tree_state=clean
  if [ "$is_git_tree" = yes ]; then
    export_commit
  else
    # An unpacked source tarball: its files, without any build of it.
    commit="none (not a git checkout)"
    tar -C . --exclude=./build --exclude=./.git -cf - . | tar -x -C "$stage/export"
    source_export="the files of this tree (not a git checkout)"
  fi

  # The version and the release date as the build itself takes them.
  CC=$native_cc CXX=$native_cxx cmake -S "$stage/export" -B "$stage/probe" -DBUILD_TESTING=OFF >"$stage/probe.log" 2>&1 ||
    fail_keeping "configuring the source failed" "$stage/probe.log"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$stage/probe/CMakeCache.txt")
  export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(cat "$stage/probe/release-epoch")}
  rm -rf "$stage/probe"

  mv "$stage/export" "$stage/kelvast-$version"
  source_tarball=kelvast-$version.tar.gz
  mkdir "$stage/unpacked"
  if [ "$is_git_tree" = yes ]; then
    tarball "$source_tarball" "kelvast-$version"
    tar -C "$stage/unpacked" -xzf - <"$out/$source_tarball"
    source_sha256=$(sha256sum <"$out/$source_tarball" | cut -d' ' -f1)
  else
    echo "release: not a git checkout: $source_tarball cannot be made here; building this tree as it is" >&3
    mv "$stage/kelvast-$version" "$stage/unpacked/"
    source_sha256="none: $source_tarball was not made (not a git checkout)"
  fi
  tree=$stage/unpacked/kelvast-$version
}

# The commit's files, or with --allow-dirty the tracked files as they are,
# into $stage/export; sets commit, tree_state and source_export.
export_commit() {
  local objects alternate exported
  commit=$(git_ rev-parse HEAD)
  # git archive would apply the clone's own settings that change file
  # contents: core.autocrlf and core.eol, filters, $GIT_DIR/info/attributes
  # (export-ignore, eol). It runs instead in a repository of the release's
  # own, with no settings, that borrows the clone's objects; only the
  # commit's own .gitattributes apply.
  objects=$(git_ rev-parse --path-format=absolute --git-path objects && echo x) && objects=${objects%$'\nx'}
  # One line of the alternates file, C-quoted where the path would
  # otherwise not be read back as it is.
  alternate=$objects
  if [[ "$alternate" == *[[:cntrl:]]* || "$alternate" == '"'* ]]; then
    alternate=${alternate//\\/\\\\}
    alternate=${alternate//\"/\\\"}
    alternate=${alternate//$'\n'/\\n}
    alternate=${alternate//$'\t'/\\t}
    alternate=${alternate//$'\r'/\\r}
    [[ "$alternate" != *[[:cntrl:]]* ]] ||
      fail "$(shown "$objects"): git cannot borrow objects from a folder of that name; clone the repository to a plainer path"
    alternate=\"$alternate\"
  fi
  git init -q --bare --template= "$stage/git"
  printf '%s\n' "$alternate" >"$stage/git/objects/info/alternates"
  exported=$commit
  if [ "$dirty" = yes ]; then
    # The tracked files as they are now, as a tree of their own, hashed
    # with a copy of the index into an object folder of the release's own:
    # nothing is written into the clone. That folder does not borrow the
    # clone's objects, since git would touch (freshen) each of them that it
    # hashes again; the tree is written without them (--missing-ok), and the
    # release's repository borrows from both.
    cp "$(git_ rev-parse --path-format=absolute --git-path index)" "$stage/index"
    mkdir "$stage/dirty-objects"
    exported=$(export GIT_INDEX_FILE=$stage/index GIT_OBJECT_DIRECTORY=$stage/dirty-objects
               git_ add -u && git_ write-tree --missing-ok)
    printf '%s\n' "$stage/dirty-objects" >>"$stage/git/objects/info/alternates"
    tree_state="not clean: uncommitted changes to tracked files of $commit (tree $exported)"
  fi
  GIT_DIR=$stage/git GIT_CONFIG_NOSYSTEM=1 GIT_ATTR_NOSYSTEM=1 GIT_NO_REPLACE_OBJECTS=1 \
    git archive --format=tar "$exported" | tar -x -C "$stage/export"
  source_export="git archive in a repository of the release's own: none of the clone's git settings or attributes apply"
  # git add hashes the changed files through the clone's own filters,
  # autocrlf and attributes; only a tree being tried out gets there.
  [ "$dirty" = no ] ||
    source_export="$source_export, but for the uncommitted changes, which were hashed as git add hashes them, under the clone's own settings (--allow-dirty)"
}
