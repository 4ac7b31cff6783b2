#!/usr/bin/env bash
# Checks of the installed program, one per CTest test (tests/install/CMakeLists.txt):
#   destdir         `cmake --install` into a fresh DESTDIR (the fixture of the next four)
#   tree            exactly the program and its data, icons at their theme sizes, and a program
#                   that needs nothing of the source or build tree
#   desktop_entry   desktop-file-validate and the entry's keys
#   metainfo        appstreamcli validate (offline) on the file and on the installed tree
#   manual          the manual page renders without a warning and says what a user looks for
#   program_starts  the installed program, started as the launcher starts it, maps its main
#                   window with the class the desktop entry names (needs the test display)
#   package         cpack: the Debian package's control data and file list, and lintian
#                   (Debian 12's) reports no error and no warning
# The identity values, the source and build directories, the configured prefix and a work
# directory come in the environment (LUMARELLE_*).
set -euo pipefail

id=$LUMARELLE_IDENTIFIER
work=$LUMARELLE_WORK_DIR
destdir=$work/destdir
root=$destdir$LUMARELLE_PREFIX  # the installed prefix
entry=$root/share/applications/$id.desktop
metainfo=$root/share/metainfo/$id.metainfo.xml
manual=$root/share/man/man1/$LUMARELLE_EXECUTABLE.1.gz
docdir=$root/share/doc/$LUMARELLE_PACKAGE_NAME

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_eq() {  # expect_eq <what> <actual> <expected>
  [[ $2 == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

# The files (not directories) every install holds, relative to the prefix, sorted.
expected_files() {
  printf '%s\n' \
    "bin/$LUMARELLE_EXECUTABLE" \
    "share/applications/$id.desktop" \
    "share/doc/$LUMARELLE_PACKAGE_NAME/changelog.gz" \
    "share/doc/$LUMARELLE_PACKAGE_NAME/copyright" \
    "share/man/man1/$LUMARELLE_EXECUTABLE.1.gz" \
    "share/icons/hicolor/128x128/apps/$id.png" \
    "share/icons/hicolor/128x128@2/apps/$id.png" \
    "share/icons/hicolor/32x32/apps/$id.png" \
    "share/icons/hicolor/scalable/apps/$id.svg" \
    "share/metainfo/$id.metainfo.xml" | LC_ALL=C sort
}

entry_value() {  # entry_value <key>: the key's value in the installed desktop entry
  sed -n "s/^$1=//p" "$entry"
}

check_destdir() {
  rm -rf "$destdir"
  DESTDIR=$destdir cmake --install "$LUMARELLE_BUILD_DIR"
}

check_tree() {
  local found
  found=$(cd "$destdir" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
  expect_eq "installed files" "$found" "$(expected_files | sed "s|^|${LUMARELLE_PREFIX#/}/|")"

  # Each icon is the source image, in the directory of its size (<n>x<n>@2 holds 2n pixels).
  local icon dir size scale geometry
  for icon in "$root"/share/icons/hicolor/*/apps/"$id".png; do
    dir=$(basename "$(dirname "$(dirname "$icon")")")
    size=${dir%%x*}
    scale=1
    [[ $dir == *@2 ]] && scale=2
    geometry=$(identify -format '%wx%h' "$icon")
    expect_eq "$dir icon size" "$geometry" "$((size * scale))x$((size * scale))"
    local source=$LUMARELLE_SOURCE_DIR/icons/${dir/@2/@2x}.png
    cmp -s "$icon" "$source" || fail "$icon differs from $source"
  done
  cmp -s "$root/share/icons/hicolor/scalable/apps/$id.svg" "$LUMARELLE_SOURCE_DIR/icons/mark.svg" ||
    fail "the scalable icon is not icons/mark.svg"

  # The program finds everything it needs in itself and the system: no search path, every
  # library resolved outside the build tree, and no path of the source or build tree in what
  # it loads (debug information, which only names the sources, is left out).
  local program=$root/bin/$LUMARELLE_EXECUTABLE
  [[ -x $program ]] || fail "$program is not executable"
  if readelf -d "$program" | grep -E 'RPATH|RUNPATH'; then fail "the program carries a search path"; fi
  local libraries
  libraries=$(ldd "$program")
  if grep -E 'not found' <<<"$libraries"; then fail "unresolved libraries"; fi
  if grep -F -e "$LUMARELLE_BUILD_DIR" -e "$LUMARELLE_SOURCE_DIR" <<<"$libraries"; then
    fail "a library comes from the source or build tree"
  fi
  local loaded=$work/loaded
  objcopy --strip-debug "$program" "$loaded"
  if grep -a -o -F -e "$LUMARELLE_BUILD_DIR" -e "$LUMARELLE_SOURCE_DIR" "$loaded" | sort -u | grep .; then
    fail "the program names a path of the source or build tree"
  fi
  rm -f "$loaded"
}

check_desktop_entry() {
  local report
  report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
  if grep -E 'error|warning' <<<"$report"; then fail "desktop-file-validate reports problems"; fi
  expect_eq Type "$(entry_value Type)" Application
  expect_eq Name "$(entry_value Name)" "$LUMARELLE_PRODUCT_NAME"
  expect_eq Comment "$(entry_value Comment)" "$LUMARELLE_DESCRIPTION"
  expect_eq Exec "$(entry_value Exec)" "$LUMARELLE_EXECUTABLE"
  expect_eq Icon "$(entry_value Icon)" "$id"
  expect_eq Terminal "$(entry_value Terminal)" false
  expect_eq StartupWMClass "$(entry_value StartupWMClass)" "$id"
  expect_eq Categories "$(entry_value Categories)" "AudioVideo;Audio;Recorder;"
  [[ -x $root/bin/$(entry_value Exec) ]] || fail "Exec names no installed program"
}

check_metainfo() {
  appstreamcli validate --no-net --pedantic "$metainfo"
  # The tree: the launchable desktop entry and the icon it names are there too.
  appstreamcli validate-tree --no-net --pedantic "$destdir"
  local line
  for line in "<id>$id</id>" "<name>$LUMARELLE_PRODUCT_NAME</name>" \
    "<summary>$LUMARELLE_DESCRIPTION</summary>" \
    "<launchable type=\"desktop-id\">$id.desktop</launchable>" \
    "<binary>$LUMARELLE_EXECUTABLE</binary>" "<release version=\"$LUMARELLE_VERSION\" date=\""; do
    grep -q -F "$line" "$metainfo" || fail "metainfo lacks $line"
  done
}

check_manual() {
  local warnings page
  # groff's warnings (what lintian reports as groff-message) go to standard error.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
    "$manual" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "the manual page has warnings: $warnings"
  page=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$manual" 2>/dev/null | col -b)
  grep -q -E "^ +$LUMARELLE_EXECUTABLE - $LUMARELLE_PACKAGE_SYNOPSIS\$" <<<"$page" ||
    fail "the manual page's NAME line is not '$LUMARELLE_EXECUTABLE - $LUMARELLE_PACKAGE_SYNOPSIS'"
  # What a user looks for: the address's variable, the files kept, the signals, the exit codes.
  local section text
  for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES SIGNALS "EXIT STATUS"; do
    grep -q -x "$section" <<<"$page" || fail "the manual page has no $section section"
  done
  for text in LUMARELLE_WEB_URL "$id/settings.json" "$id/pending/" "$id/pending/.damaged/" \
    "SIGTERM, SIGINT, SIGHUP" "nohup(1)" "101" "cannot open the display"; do
    grep -q -F -e "$text" <<<"$page" || fail "the manual page does not mention $text"
  done
}

check_program_starts() {
  if [[ -z ${LUMARELLE_TEST_DISPLAY:-} ]]; then
    echo "skipped: needs the Xvfb display of scripts/test.sh"
    exit 77
  fi
  local run
  run=$(mktemp -d /tmp/lumarelle-install.XXXXXX)
  mkdir -p "$run"/{home,config,data,cache}
  mkdir -m 700 "$run/runtime"
  # Started as a launcher starts it: the entry's Exec found on PATH, in a bare environment with
  # private user directories outside the build tree and a session bus of its own (without one
  # the libraries would start a session bus that outlives the test). The web app address is a
  # closed port of the loopback host, so nothing leaves the machine; the window opens all the
  # same. Everything runs in one new process group, killed at the end.
  (
    cd "$run/home"
    exec setsid env -i DISPLAY="$DISPLAY" HOME="$run/home" XDG_CONFIG_HOME="$run/config" \
      XDG_DATA_HOME="$run/data" XDG_CACHE_HOME="$run/cache" XDG_RUNTIME_DIR="$run/runtime" \
      PATH="$root/bin:/usr/bin:/bin" NO_AT_BRIDGE=1 LUMARELLE_WEB_URL="http://127.0.0.1:9/" \
      dbus-run-session -- $(entry_value Exec) 2>"$run/stderr"
  ) &
  local group=$!
  trap 'kill -KILL -- -'"$group"' 2>/dev/null || true; rm -rf "'"$run"'"' EXIT

  # The program is the process of the group that runs the installed binary. A generous
  # ceiling: the window comes when it comes on a busy machine.
  local program=$root/bin/$LUMARELLE_EXECUTABLE pid="" window="" deadline=$((SECONDS + 180))
  while [[ -z $window ]] && ((SECONDS < deadline)); do
    kill -0 "$group" 2>/dev/null || fail "the program ended: $(cat "$run/stderr")"
    if [[ -z $pid ]]; then
      for pid in $(pgrep -g "$group") ""; do
        [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$program" ]] && break
      done
    fi
    if [[ -n $pid ]]; then
      window=$(xdotool search --onlyvisible --pid "$pid" --name "^$LUMARELLE_PRODUCT_NAME\$" \
        2>/dev/null | head -n 1) || true
    fi
    [[ -n $window ]] || sleep 0.2
  done
  [[ -n $window ]] || fail "no main window within 180 s: $(cat "$run/stderr")"

  # WM_CLASS is instance, then class; docks match the class against StartupWMClass.
  local wm_class
  wm_class=$(xprop -id "$window" WM_CLASS)
  expect_eq "main window WM_CLASS" "$wm_class" \
    "WM_CLASS(STRING) = \"$id\", \"$(entry_value StartupWMClass)\""
}

check_package() {
  local out=$work/package
  rm -rf "$out"
  cpack --config "$LUMARELLE_BUILD_DIR/CPackConfig.cmake" -B "$out"
  local arch deb
  arch=$(dpkg --print-architecture)
  deb=$out/${LUMARELLE_PACKAGE_NAME}_${LUMARELLE_VERSION}_$arch.deb
  [[ -f $deb ]] || fail "no $deb"

  expect_eq Package "$(dpkg-deb -f "$deb" Package)" "$LUMARELLE_PACKAGE_NAME"
  expect_eq Version "$(dpkg-deb -f "$deb" Version)" "$LUMARELLE_VERSION"
  expect_eq Architecture "$(dpkg-deb -f "$deb" Architecture)" "$arch"
  expect_eq "Description summary" "$(dpkg-deb -f "$deb" Description | head -n 1)" \
    "$LUMARELLE_PACKAGE_SYNOPSIS"
  expect_eq Maintainer "$(dpkg-deb -f "$deb" Maintainer)" "$LUMARELLE_PACKAGE_CONTACT"
  # Dependencies derived from the program's libraries: the window, web and sound libraries
  # are there, nothing only the tests or benchmarks use is.
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  local library
  for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libpulse0 libcurl4; do
    grep -q -E "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
  done
  if grep -E 'gtest|gmock|benchmark' <<<"$depends"; then fail "Depends names test libraries"; fi

  local files
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./usr/||' | LC_ALL=C sort)
  expect_eq "package files" "$files" "$(expected_files)"

  # The copyright file is in the machine-readable form and says that no licence is granted.
  local unpacked=$out/unpacked copyright
  dpkg-deb -x "$deb" "$unpacked"
  copyright=$unpacked/usr/share/doc/$LUMARELLE_PACKAGE_NAME/copyright
  expect_eq "copyright format" "$(head -n 1 "$copyright")" \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  grep -q -F "none is granted" "$copyright" || fail "the copyright file does not say that no licence is granted"
  # The changelog's latest entry is this version, signed by the maintainer.
  local changelog
  changelog=$(zcat "$unpacked/usr/share/doc/$LUMARELLE_PACKAGE_NAME/changelog.gz")
  expect_eq "changelog entry" "$(head -n 1 <<<"$changelog")" \
    "$LUMARELLE_PACKAGE_NAME ($LUMARELLE_VERSION) unstable; urgency=medium"
  grep -q -F -- " -- $LUMARELLE_PACKAGE_CONTACT  " <<<"$changelog" ||
    fail "the changelog is not signed by $LUMARELLE_PACKAGE_CONTACT"

  # Debian 12's lintian: no error and no warning (informational notes are allowed).
  local report
  report=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $report"
  if grep -E '^[EW]: ' <<<"$report"; then fail "lintian reports errors or warnings"; fi
}

"check_$1"
